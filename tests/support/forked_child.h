// A test step run in a forked child process: for steps that would disturb
// this process (open-file limits, hundreds of held descriptors) or that the
// fault under test makes abort. The child talks to this process over two
// pipes; every read here is bounded.
//
//   test::ForkedChild child([](int out, int in) {
//     test::ForkedChild::write_all(out, "ready\n");
//     test::ForkedChild::wait_for_end(in);
//   });
//   auto line = child.read_line(std::chrono::seconds(5));
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kvr::test {

class ForkedChild {
 public:
  // Runs `body(out, in)` in a child that then ends with _exit(0): what it
  // writes to `out` is read here; `in` carries tell()'s bytes and ends when
  // this object goes. The child is killed then if it still runs.
  explicit ForkedChild(const std::function<void(int out, int in)>& body);
  ~ForkedChild();
  ForkedChild(const ForkedChild&) = delete;
  ForkedChild& operator=(const ForkedChild&) = delete;

  bool started() const { return pid_ > 0; }
  bool tell(char c) const;
  // Exactly `n` bytes from the child; false when it ended first or the time passed.
  bool read(void* data, std::size_t n, std::chrono::milliseconds limit) const;
  // The child's next line (without its "\n"); nullopt when it ended first or the time passed.
  std::optional<std::string> read_line(std::chrono::milliseconds limit) const;
  // "" while the child runs; otherwise how it ended ("exited with 0", "killed by signal 6").
  std::string ended() const;
  // How the child ended, waiting (bounded) for its output to end and for it
  // to exit; "still running" when the time passed first.
  std::string wait(std::chrono::milliseconds limit) const;

  // For the child's body.
  static void write_all(int out, std::string_view text);
  static void wait_for_end(int in);

 private:
  // Reads what the child has written so far into buffer_, waiting for some
  // until `deadline`; false when it ended or the time passed.
  bool fill(std::chrono::steady_clock::time_point deadline) const;
  std::string how(int status) const;
  pid_t pid_ = -1;
  int from_ = -1;
  int to_ = -1;
  mutable std::string buffer_;  // read but not yet returned
  mutable std::optional<std::string> ended_;
};

}  // namespace kvr::test
