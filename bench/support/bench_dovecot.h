// A loopback Dovecot of the benchmark's own: tools/services/dovecot.sh
// started in a private run directory (also set as $KVR_TEST_RUN_DIR), its CA
// trusted by the mail settings and the read timeout raised to 120 s for
// large fetches. Stopped, and the directory removed, on destruction.
#pragma once

#include "support/bench_support.h"
#include "support/mail_dovecot.h"

#include <filesystem>

namespace kvr::bench {

class BenchDovecot {
 public:
  // Exits the program (die) when Dovecot cannot be started.
  BenchDovecot();
  ~BenchDovecot();
  BenchDovecot(const BenchDovecot&) = delete;
  BenchDovecot& operator=(const BenchDovecot&) = delete;

  const test::DovecotInfo& info() const { return info_; }
  // The run directory (mode 0755: Dovecot's users read below it).
  const std::filesystem::path& run_dir() const { return run_.path(); }

 private:
  TempDir run_;
  test::DovecotInfo info_;
};

}  // namespace kvr::bench
