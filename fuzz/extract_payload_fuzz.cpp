// Feeds arbitrary bytes to extraction as the payload archive, unpacked by one worker and again by
// four, and by one worker inflating with zlib where ISA-L is built in. Besides the sanitizers'
// checks it aborts when anything appears outside the unpacked folder, or when any two give
// different outcomes.
#include <fcntl.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "install/install.h"
#include "platform/files.h"

namespace {

namespace fs = std::filesystem;

struct Sandbox {
  Sandbox() {
    std::string pattern = (fs::temp_directory_path() / "vexmo-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) abort();
    root = pattern;
    settings.staging_dir = root / "staging";
    fs::create_directories(settings.staging_dir);
  }
  fs::path root;  // holds the staging folder and nothing else
  vexmo::Settings settings;
};

Sandbox& sandbox() {
  static Sandbox instance;
  static const bool cleaned_at_exit = std::atexit([] {
                                        std::error_code ignored;
                                        fs::remove_all(sandbox().root, ignored);
                                      }) == 0;
  (void)cleaned_at_exit;
  return instance;
}

// One extraction of the payload into an emptied unpacked folder; its outcome as text.
std::string extract(const Sandbox& box, const vexmo::Unpacking& unpacking) {
  const fs::path unpacked = vexmo::unpacked_dir(box.settings);
  const fs::path payload = vexmo::payload_path(box.settings);
  if (fs::exists(unpacked) && !vexmo::remove_tree(unpacked)) abort();
  const vexmo::Descriptor file(::open(payload.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.is_open()) abort();
  const vexmo::Staging staging{
      .work = vexmo::Descriptor(::open(box.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
      .folder = vexmo::Descriptor(
          ::open(box.settings.staging_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
      .path = box.settings.staging_dir};
  if (!staging.folder.is_open()) abort();
  const auto extracted = vexmo::extract_payload(staging, file, unpacking);

  for (const auto& entry : fs::directory_iterator(box.root)) {
    if (entry.path() != box.settings.staging_dir) abort();
  }
  for (const auto& entry : fs::directory_iterator(box.settings.staging_dir)) {
    if (entry.path() != payload && entry.path() != unpacked) abort();
  }
  return extracted ? "succeeded" : extracted.error().message();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Sandbox& box = sandbox();
  {
    std::ofstream out(vexmo::payload_path(box.settings), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) abort();
  }
  vexmo::Unpacking one = vexmo::default_unpacking();
  one.workers = 1;
  vexmo::Unpacking four = one;
  four.workers = 4;
  four.parallel_from_bytes = 0;  // fuzzed archives are small
  four.parallel_from_files = 2;
  const std::string outcome = extract(box, one);
  if (extract(box, four) != outcome) abort();
  if (one.inflater != vexmo::Inflater::Zlib) {
    vexmo::Unpacking zlib = one;
    zlib.inflater = vexmo::Inflater::Zlib;
    if (extract(box, zlib) != outcome) abort();
  }
  return 0;
}
