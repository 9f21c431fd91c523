/*
 * Runs a Dovecot server through a shell script for the lifetime of one object. The constructor
 * opens up the run directory and exports its path before it calls the script with "start", and
 * changes the mail settings only once the server is up. The destructor's "stop" still finds the
 * directory, since run_ is destroyed after the destructor's body.
 */
#include "support/bench_dovecot.h"

#include "email/mail_settings.h"
#include "util/process.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace kvr::bench {

namespace {

std::string dovecot_script() { return std::string(KVR_SOURCE_DIR) + "/tools/services/dovecot.sh"; }

util::ProcessOptions within(std::chrono::seconds limit) {
  util::ProcessOptions o;
  o.timeout = limit;
  return o;
}

}  // namespace

BenchDovecot::BenchDovecot() : run_("mail") {
  ::chmod(run_.path().c_str(), 0755);
  ::setenv("KVR_TEST_RUN_DIR", run_.path().c_str(), 1);
  auto started = util::run_process({"bash", dovecot_script(), "start"}, within(std::chrono::seconds(60)));
  if (!started || !started->succeeded())
    die("cannot start Dovecot: " + (started ? started->standard_error : started.error()));
  auto info = test::dovecot_info();
  if (!info) die("no Dovecot information");
  info_ = *info;
  test::trust_dovecot(info_);
  // Read, changed and written back whole, so that what trust_dovecot() has just set is kept.
  email::MailSettings settings = email::mail_settings();
  settings.read_timeout = std::chrono::seconds(120);
  email::set_mail_settings(settings);
}

BenchDovecot::~BenchDovecot() {
  (void)util::run_process({"bash", dovecot_script(), "stop"}, within(std::chrono::seconds(30)));
}

}  // namespace kvr::bench
