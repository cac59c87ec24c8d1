#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "settings.h"
#include "support/signing.h"
#include "support/test_root.h"
#include "support/tls_server.h"

namespace vexmo::test {

// What this process holds: its open descriptors, and the most memory it has had resident so
// far, which a leak keeps raising.
struct Usage {
  std::size_t descriptors = 0;
  std::size_t resident_kib = 0;
};
[[nodiscard]] Usage current_usage();

// A machine and its download host for many daemon cycles in one process, with a daemon interval
// of one millisecond. Cycle n (counted from 1) meets, by n modulo 3: a newer release to install,
// the same release again (up to date), and a failure, alternately a manifest the host does not
// have and a payload whose digest does not match.
class SoakMachine {
 public:
  SoakMachine();
  ~SoakMachine();
  SoakMachine(const SoakMachine&) = delete;
  SoakMachine& operator=(const SoakMachine&) = delete;

  [[nodiscard]] const Settings& settings() const { return root_.settings; }
  // Serves what cycle `cycle` is to meet.
  void prepare(std::uint64_t cycle);
  // The release that the latest install cycle offered.
  [[nodiscard]] std::string latest_version() const;

 private:
  Response answer(const std::string& path);

  TestRoot root_;
  TestKey key_ = make_test_key();
  TestPki pki_ = make_test_pki();
  mutable std::mutex mutex_;
  std::uint64_t installs_ = 0;
  std::string manifest_;  // empty: not found
  std::string payload_;
  std::unique_ptr<TlsServer> server_;
};

}  // namespace vexmo::test
