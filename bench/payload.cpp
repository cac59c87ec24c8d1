#include "payload.h"

#include <zip.h>

#include <array>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace vexmo::bench {
namespace {

constexpr int kFolders = 40;
constexpr int kFilesPerFolder = 50;
constexpr std::uint64_t kSmallestFile = 2 * 1024;
constexpr std::uint64_t kSizeSpread = 310 * 1024;  // sizes skewed towards the small end
constexpr time_t kArchiveTime = 1'700'000'000;

// splitmix64: small, fast, and the same sequence on every platform.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::uint64_t below(std::uint64_t bound) { return next() % bound; }
  double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }

 private:
  std::uint64_t state_;
};

constexpr std::array<std::string_view, 32> kWords = {
    "timeline", "clip",  "render", "project", "marker",  "media",  "track",  "frame",
    "export",   "color", "grade",  "node",    "bin",     "folder", "audio",  "video",
    "preset",   "queue", "job",    "status",  "session", "window", "panel",  "button",
    "setting",  "value", "index",  "count",   "offset",  "length", "buffer", "result",
};
constexpr std::array<std::string_view, 8> kCalls = {
    "resolve.getProjectManager",
    "timeline.getItemListInTrack",
    "mediaPool.appendToTimeline",
    "project.setRenderSettings",
    "ui.addEventListener",
    "bridge.invoke",
    "logger.debug",
    "JSON.stringify",
};

// Source-like text: lines from a few patterns over a small vocabulary, so that it compresses
// about as well as a real plugin's scripts and data files.
std::string text_content(Random& random, std::uint64_t size) {
  std::string text;
  text.reserve(size + 256);
  const auto word = [&] { return kWords[random.below(kWords.size())]; };
  while (text.size() < size) {
    switch (random.below(4)) {
      case 0:
        text += "  const ";
        text += word();
        text += '_';
        text += word();
        text += " = ";
        text += kCalls[random.below(kCalls.size())];
        text += "(";
        text += word();
        text += ", ";
        text += std::to_string(random.below(100));
        text += ");\n";
        break;
      case 1:
        text += "  if (";
        text += word();
        text += ".";
        text += word();
        text += " === null) {\n    return ";
        text += word();
        text += ";\n  }\n";
        break;
      case 2:
        text += "  // Keep the ";
        text += word();
        text += " in step with the ";
        text += word();
        text += " before the next ";
        text += word();
        text += ".\n";
        break;
      default:
        text += "    \"";
        text += word();
        text += "\": { \"";
        text += word();
        text += "\": ";
        text += std::to_string(random.below(100));
        text += ", \"enabled\": true },\n";
        break;
    }
  }
  text.resize(size);
  return text;
}

std::string random_content(Random& random, std::uint64_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t value = random.next();
    for (std::size_t j = 0; j < 8 && i + j < size; ++j) {
      bytes[i + j] = static_cast<char>(value >> (8 * j));
    }
  }
  return bytes;
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void check(bool ok, zip_t* archive, const std::string& what) {
  if (!ok) throw std::runtime_error(what + ": " + zip_strerror(archive));
}

}  // namespace

PayloadFacts write_payload(const std::filesystem::path& tree, const std::filesystem::path& archive,
                           const std::string& version) {
  std::filesystem::remove_all(tree);
  std::filesystem::remove(archive);
  const std::filesystem::path top = "com.vexmo.resolve";
  std::vector<std::filesystem::path> names;  // relative to `tree`

  const auto add = [&](const std::filesystem::path& name, const std::string& content) {
    write_file(tree / name, content);
    names.push_back(name);
  };
  add(top / "manifest.xml",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<BlackmagicDesign>\n  <Plugin>\n"
      "    <Id>com.vexmo.resolve</Id>\n    <Name>Vexmo</Name>\n    <Version>" +
          version +
          "</Version>\n    <FilePath>main.js</FilePath>\n  </Plugin>\n</BlackmagicDesign>\n");
  add(top / "main.js", "const bridge = require('./WorkflowIntegration.node');\n");

  Random random(0x5645584D4F);  // fixed seed: the same payload on every run
  PayloadFacts facts;
  for (int folder = 0; folder < kFolders; ++folder) {
    const auto dir = top / "assets" / ("part" + std::to_string(folder));
    for (int file = 0; file < kFilesPerFolder; ++file) {
      const double spread = random.unit();
      const auto size = kSmallestFile + static_cast<std::uint64_t>(spread * spread * kSizeSpread);
      const bool random_bytes = file % 3 == 2;
      const auto name = dir / (std::to_string(file) + (random_bytes ? ".bin" : ".js"));
      add(name, random_bytes ? random_content(random, size) : text_content(random, size));
    }
  }

  int error = 0;
  zip_t* zip = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (zip == nullptr) throw std::runtime_error("cannot create " + archive.string());
  for (const auto& name : names) {
    zip_source_t* source = zip_source_file(zip, (tree / name).c_str(), 0, -1);
    check(source != nullptr, zip, name.string());
    const zip_int64_t index = zip_file_add(zip, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) zip_source_free(source);
    check(index >= 0, zip, name.string());
    check(zip_file_set_mtime(zip, static_cast<zip_uint64_t>(index), kArchiveTime, 0) == 0, zip,
          name.string());
    facts.unpacked_bytes += std::filesystem::file_size(tree / name);
    ++facts.files;
  }
  check(zip_close(zip) == 0, zip, archive.string());
  facts.archive_bytes = std::filesystem::file_size(archive);
  return facts;
}

}  // namespace vexmo::bench
