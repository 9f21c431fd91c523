// The connection layer under the IMAP and POP3 dialogues (internal to the
// email area): TCP connect with a time-out over every resolved address, TLS
// through libetpan's stream with our own certificate check (Debian's libetpan
// checks nothing), and a watchdog that cancels a stream whose reply takes
// longer than the read time-out in total. Passwords never pass through here.
#pragma once

#include "email/mail_settings.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

struct _mailstream;

namespace kvr::email::detail {

// Ignores SIGPIPE for the process (a write to a closed server would end it).
void ignore_sigpipe();

// Connects to host:port, trying each resolved address in order within the
// connect time-out; the descriptor is blocking afterwards. The error is the
// cause: the resolver's text, "could not resolve to any addresses", the last
// attempt's error, or, when the new socket's number is FD_SETSIZE or above
// (the mail library cannot wait on it), "打开的文件过多（已达 1024 个），无法再建立邮件连接".
//
// `fault`, when given, is set on failure to what the failure says of the
// server: refused (nothing listens there), unanswered (no answer in time,
// unreachable, no address) or other (a local failure).
enum class ConnectFault { Other, Refused, Unanswered };
std::expected<int, std::string> tcp_connect(const std::string& host, std::uint16_t port,
                                            std::chrono::milliseconds timeout, ConnectFault* fault = nullptr);

// Puts a libetpan stream over `fd` (which it then owns): TLS from the first
// byte with the server name `host` and the chain verified against the system
// roots plus the settings' CA file, or plain. The error is the cause.
// A handshake that does not finish sets `fault` to unanswered; a
// certificate the check refuses, to other.
std::expected<_mailstream*, std::string> open_stream(int fd, const std::string& host, bool tls,
                                                     const MailSettings& settings, ConnectFault* fault = nullptr);

// Time-outs in whole seconds for libetpan (at least 1).
long whole_seconds(std::chrono::milliseconds d);

// Cancels the stream when a command runs past its deadline. One per session;
// arm() before a command, disarm() after it. fired() tells the caller that a
// stream error was the watchdog's doing.
class Watchdog {
 public:
  Watchdog() = default;
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void arm(_mailstream* stream, std::chrono::milliseconds limit);
  void disarm();
  bool fired() const;

 private:
  void run();
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::thread thread_;
  _mailstream* stream_ = nullptr;
  std::chrono::steady_clock::time_point deadline_{};
  // When the thread will wake by itself (none while it waits for an arm()).
  std::optional<std::chrono::steady_clock::time_point> sleeping_until_;
  bool armed_ = false;
  bool fired_ = false;
  bool stop_ = false;
};

}  // namespace kvr::email::detail
