// A scripted TCP server on 127.0.0.1 for what a real mail server will not
// do: stall, trickle, split replies, refuse LOGOUT, greet with -ERR. Every
// connection plays the same script; "{tag}" in a sent text is the tag of the
// last line received. The fake stops (and every stall ends) when it is
// destroyed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kvr::test {

struct MailScriptStep {
  enum class Kind { Send, Receive, Stall, Trickle, Close };
  Kind kind;
  std::string text;
  std::chrono::milliseconds gap{0};  // Send: pause before sending; Trickle: between bytes

  static MailScriptStep send(std::string t, std::chrono::milliseconds gap = {}) { return {Kind::Send, std::move(t), gap}; }
  static MailScriptStep receive() { return {Kind::Receive, {}, {}}; }
  static MailScriptStep stall() { return {Kind::Stall, {}, {}}; }
  static MailScriptStep trickle(std::string t, std::chrono::milliseconds gap) { return {Kind::Trickle, std::move(t), gap}; }
  static MailScriptStep close() { return {Kind::Close, {}, {}}; }
};

class MailScriptFake {
 public:
  explicit MailScriptFake(std::vector<MailScriptStep> script);
  ~MailScriptFake();
  MailScriptFake(const MailScriptFake&) = delete;
  MailScriptFake& operator=(const MailScriptFake&) = delete;

  std::uint16_t port() const { return port_; }
  // Every line received so far, without its line break.
  std::vector<std::string> received() const;

 private:
  void serve();
  void play(int fd);
  // Waits `d` or until the fake stops; false when it stopped.
  bool pause(std::chrono::milliseconds d);

  std::vector<MailScriptStep> script_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::vector<std::string> received_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace kvr::test
