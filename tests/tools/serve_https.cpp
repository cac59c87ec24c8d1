// vexmo-test-https-server: serves the files under a folder over HTTPS, one connection at a time,
// until it is sent SIGTERM or SIGINT. With --make-pki it instead writes a test CA and a server
// certificate and key for 127.0.0.1 and the given names.
//
//   vexmo-test-https-server --root DIR --cert CERT.pem --key KEY.pem
//                           [--port N] [--address 127.0.0.1] [--ready-file F]
//   vexmo-test-https-server --make-pki OUTDIR [--dns NAME]...

#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/test_root.h"
#include "support/tls_server.h"

namespace fs = std::filesystem;
using vexmo::test::Response;

namespace {

constexpr std::chrono::milliseconds kConnectionTimeout{10'000};

int usage() {
  std::fprintf(stderr,
               "usage: vexmo-test-https-server --root DIR --cert CERT.pem --key KEY.pem "
               "[--port N] [--address ADDR] [--ready-file F]\n"
               "       vexmo-test-https-server --make-pki OUTDIR [--dns NAME]...\n");
  return 2;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const std::string digits(text.substr(i + 1, 2));
    char* end = nullptr;
    const long value = std::strtol(digits.c_str(), &end, 16);
    if (end != digits.c_str() + 2) return std::nullopt;
    decoded += static_cast<char>(value);
    i += 2;
  }
  return decoded;
}

Response text_response(int status, std::string body) {
  Response response;
  response.status = status;
  response.body = std::move(body);
  response.headers = {{"Content-Type", "text/plain"}};
  return response;
}

// The file for a request target under `root`, refusing anything that climbs out of it.
Response serve_file(const fs::path& root, const std::string& target) {
  const auto path = percent_decode(target.substr(0, target.find('?')));
  if (!path || !path->starts_with("/")) return text_response(400, "bad request\n");
  const fs::path relative = fs::path(*path).relative_path();
  for (const auto& part : relative) {
    if (part == "..") return text_response(403, "forbidden\n");
  }
  const fs::path file = root / relative;
  std::error_code error;
  if (!fs::is_regular_file(file, error)) return text_response(404, "not found\n");
  Response response;
  response.body_file = file;
  response.headers = {{"Content-Type", "application/octet-stream"}};
  return response;
}

int make_pki(const fs::path& out, const std::vector<std::string>& dns_names) {
  const auto pki =
      dns_names.empty() ? vexmo::test::make_test_pki() : vexmo::test::make_test_pki(dns_names);
  vexmo::test::write_file(out / "ca.pem", pki.ca_pem);
  vexmo::test::write_file(out / "cert.pem", pki.cert_pem);
  vexmo::test::write_file(out / "key.pem", pki.key_pem);
  fs::permissions(out / "key.pem", fs::perms::owner_read | fs::perms::owner_write);
  return 0;
}

int serve(const std::map<std::string, std::string>& options) {
  for (const char* required : {"--root", "--cert", "--key"}) {
    if (!options.contains(required)) return usage();
  }
  const fs::path root = options.at("--root");
  vexmo::test::TestPki pki;
  pki.cert_pem = vexmo::test::read_file(options.at("--cert"));
  pki.key_pem = vexmo::test::read_file(options.at("--key"));

  vexmo::test::TlsServer::Options listen;
  if (options.contains("--address")) listen.address = options.at("--address");
  if (options.contains("--port")) {
    listen.port = static_cast<std::uint16_t>(std::stoul(options.at("--port")));
  }
  listen.io_timeout = kConnectionTimeout;

  // Block the stop signals before the serving thread starts, so that only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  const vexmo::test::TlsServer server(
      pki,
      [&](const std::string& target) {
        Response response = serve_file(root, target);
        std::fprintf(stderr, "GET %s -> %d\n", target.c_str(), response.status);
        return response;
      },
      listen);
  std::fprintf(stderr, "serving %s on https://%s\n", root.c_str(), server.host().c_str());

  if (options.contains("--ready-file")) {
    // Written whole, then renamed, so a waiting script never reads half a file.
    const fs::path ready = options.at("--ready-file");
    const fs::path partial = ready.string() + ".partial";
    std::ofstream(partial) << server.port() << "\n";
    fs::rename(partial, ready);
  }

  int signal_number = 0;
  sigwait(&stop, &signal_number);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> options;
  std::vector<std::string> dns_names;
  for (int i = 1; i < argc; i += 2) {
    const std::string name = argv[i];
    if (i + 1 >= argc) return usage();
    if (name == "--dns") {
      dns_names.emplace_back(argv[i + 1]);
    } else if (name == "--root" || name == "--cert" || name == "--key" || name == "--port" ||
               name == "--address" || name == "--ready-file" || name == "--make-pki") {
      options[name] = argv[i + 1];
    } else {
      return usage();
    }
  }
  try {
    if (options.contains("--make-pki")) return make_pki(options.at("--make-pki"), dns_names);
    return serve(options);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "vexmo-test-https-server: %s\n", error.what());
    return 1;
  }
}
