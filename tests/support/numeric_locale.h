// Runs a test body under a comma-decimal locale (as GTK's start sets it from
// the environment) and restores the previous locale afterwards.
#pragma once

#include <clocale>
#include <string>

namespace kvr::test {

class CommaDecimalLocale {
 public:
  CommaDecimalLocale() {
    const char* old = std::setlocale(LC_ALL, nullptr);
    saved_ = old != nullptr ? old : "C";
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE"}) {
      if (std::setlocale(LC_ALL, name) != nullptr) {
        active_ = true;
        break;
      }
    }
  }
  ~CommaDecimalLocale() { std::setlocale(LC_ALL, saved_.c_str()); }
  CommaDecimalLocale(const CommaDecimalLocale&) = delete;
  CommaDecimalLocale& operator=(const CommaDecimalLocale&) = delete;

  // False when the machine lacks the locale (tools/install-deps.sh makes it).
  bool active() const { return active_; }

 private:
  std::string saved_;
  bool active_ = false;
};

}  // namespace kvr::test
