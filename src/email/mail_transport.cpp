/*
 * Builds a mail connection in two steps and bounds the commands sent over it. tcp_connect yields a
 * connected descriptor, which open_stream takes over and turns into a libetpan stream, with the
 * certificate chain checked before a TLS stream is handed out. Both steps report a text for the
 * user and a ConnectFault that classifies the failure. The trust lists are shared by the whole
 * process, while each Watchdog has its own thread, which shares its fields with the callers under
 * one mutex.
 */
#include "email/mail_transport.h"

#include "lib/os_error.h"

#include <libetpan/libetpan.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace kvr::email::detail {

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

long whole_seconds(std::chrono::milliseconds d) {
  // Rounds up so that a limit is not cut short: 1500 ms gives 2 s, and 0 ms is raised to 1 s.
  long s = static_cast<long>((d.count() + 999) / 1000);
  return s < 1 ? 1 : s;
}

namespace {

static_assert(FD_SETSIZE == 1024, "the too-many-files text names the limit");
constexpr const char* kTooManyFiles = "打开的文件过多（已达 1024 个），无法再建立邮件连接";

// One non-blocking connect bounded by `timeout`; 0 or the errno.
int connect_one(int fd, const sockaddr* addr, socklen_t len, std::chrono::milliseconds timeout) {
  // The original flags are kept because the descriptor must be blocking again once the connect has
  // succeeded.
  int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int rc = ::connect(fd, addr, len);
  // EINPROGRESS is the normal answer of a non-blocking connect; another errno means the try has
  // already failed.
  if (rc != 0 && errno != EINPROGRESS) return errno;
  if (rc != 0) {
    pollfd p{fd, POLLOUT, 0};
    int n;
    do {
      n = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (n < 0 && errno == EINTR);
    if (n == 0) return ETIMEDOUT;
    if (n < 0) return errno;
    // Writability only says that the connect has ended, not how. SO_ERROR holds the outcome, for
    // instance ECONNREFUSED.
    int err = 0;
    socklen_t el = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
    if (err != 0) return err;
  }
  ::fcntl(fd, F_SETFL, flags);
  // Sends small writes at once instead of holding them back until earlier data is acknowledged.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return 0;
}

bool is_ip_literal(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return ::inet_pton(AF_INET, host.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// Called by libetpan before the handshake, with the host string that open_stream passed along. The
// TLS server name extension carries DNS names only, so none is set for an IP address.
void set_server_name(struct mailstream_ssl_context* ctx, void* data) {
  auto* host = static_cast<const std::string*>(data);
  if (!is_ip_literal(*host)) mailstream_ssl_set_server_name(ctx, const_cast<char*>(host->c_str()));
}

// The system's roots plus the extra CA file, loaded once per CA file (the
// system bundle takes tens of milliseconds to read). Never freed.
struct TrustList {
  std::mutex mutex;  // verification reads the list under it
  gnutls_x509_trust_list_t list = nullptr;
};

// The returned entry stays valid for the life of the process, and later changes to a CA file
// already loaded are not seen. A failed load is not stored, so the next call tries again. The
// static mutex guards only the map; whoever uses a list takes that entry's own mutex.
std::expected<TrustList*, std::string> trust_list(const std::string& ca_file) {
  static std::mutex mutex;
  static std::map<std::string, TrustList*> lists;
  std::lock_guard lock(mutex);
  if (auto it = lists.find(ca_file); it != lists.end()) return it->second;
  gnutls_x509_trust_list_t list = nullptr;
  if (gnutls_x509_trust_list_init(&list, 0) < 0) return std::unexpected("无法初始化证书信任列表");
  gnutls_x509_trust_list_add_system_trust(list, 0, 0);
  if (!ca_file.empty() &&
      gnutls_x509_trust_list_add_trust_file(list, ca_file.c_str(), nullptr, GNUTLS_X509_FMT_PEM, 0, 0) < 0) {
    gnutls_x509_trust_list_deinit(list, 1);
    return std::unexpected("无法读取受信任的 CA 文件");
  }
  auto* t = new TrustList;
  t->list = list;
  lists.emplace(ca_file, t);
  return t;
}

// Verifies the peer's chain for `host` as a TLS server; the error is the cause.
std::expected<void, std::string> verify_chain(mailstream* stream, const std::string& host,
                                              const MailSettings& settings) {
  carray* chain = mailstream_get_certificate_chain(stream);
  if (chain == nullptr || carray_count(chain) == 0) {
    // A chain that is present but empty still has to be freed here, as the guard below is not yet
    // in place.
    if (chain) mailstream_certificate_chain_free(chain);
    return std::unexpected("服务器未提供证书");
  }
  std::unique_ptr<carray, void (*)(carray*)> chain_guard(chain, mailstream_certificate_chain_free);
  auto trusted = trust_list(settings.extra_ca_file);
  if (!trusted) return std::unexpected(trusted.error());
  // Held until the function returns, so connections that share a CA file verify one after the
  // other.
  std::lock_guard trust_lock((*trusted)->mutex);
  gnutls_x509_trust_list_t list = (*trusted)->list;

  std::vector<gnutls_x509_crt_t> certs;
  // The handles are raw GnuTLS objects, so each return after an import must go through this.
  auto free_certs = [&] {
    for (auto c : certs) gnutls_x509_crt_deinit(c);
  };
  for (unsigned i = 0; i < carray_count(chain); ++i) {
    auto* der = static_cast<MMAPString*>(carray_get(chain, i));
    gnutls_x509_crt_t crt;
    if (gnutls_x509_crt_init(&crt) < 0) break;
    gnutls_datum_t d{reinterpret_cast<unsigned char*>(der->str), static_cast<unsigned>(der->len)};
    if (gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_DER) < 0) {
      gnutls_x509_crt_deinit(crt);
      free_certs();
      return std::unexpected("无法读取服务器证书");
    }
    certs.push_back(crt);
  }
  // Size 0 tells GnuTLS that the value is a null-terminated string. The two entries make the check
  // cover the host name and the certificate's use for a TLS server, besides the chain itself.
  gnutls_typed_vdata_st data[2] = {
      {GNUTLS_DT_DNS_HOSTNAME, reinterpret_cast<unsigned char*>(const_cast<char*>(host.c_str())), 0},
      {GNUTLS_DT_KEY_PURPOSE_OID, reinterpret_cast<unsigned char*>(const_cast<char*>(GNUTLS_KP_TLS_WWW_SERVER)), 0}};
  unsigned status = 0;
  int rc = gnutls_x509_trust_list_verify_crt2(list, certs.data(), static_cast<unsigned>(certs.size()), data, 2, 0,
                                              &status, nullptr);
  free_certs();
  // A negative result means that the check could not be carried out; a certificate that was
  // checked and refused shows up in `status` instead.
  if (rc < 0) return std::unexpected(std::string("证书验证失败: ") + gnutls_strerror(rc));
  if (status != 0) {
    gnutls_datum_t out{};
    std::string why = "证书验证失败";
    if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) >= 0) {
      why += ": ";
      why.append(reinterpret_cast<char*>(out.data), out.size);
      // GnuTLS allocated the text, so it is released with the library's own function.
      gnutls_free(out.data);
    }
    return std::unexpected(why);
  }
  return {};
}

}  // namespace

std::expected<int, std::string> tcp_connect(const std::string& host, std::uint16_t port,
                                            std::chrono::milliseconds timeout, ConnectFault* fault) {
  ConnectFault ignored;
  if (fault == nullptr) fault = &ignored;
  *fault = ConnectFault::Unanswered;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int g = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  // A resolver failure leaves the fault at Unanswered, as set above.
  if (g != 0) return std::unexpected(std::string(::gai_strerror(g)));
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(res, ::freeaddrinfo);
  if (res == nullptr) return std::unexpected("could not resolve to any addresses");
  int last = 0;
  // Each address gets the full `timeout`, so two silent ones at 30 s can take 60 s. When all fail,
  // the last try decides both the error and the fault: refused, then timed out, reports
  // Unanswered.
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = errno;
      *fault = ConnectFault::Other;
      continue;
    }
    // libetpan waits on its stream with select(), and glibc aborts the whole
    // program on a descriptor that an fd_set cannot hold.
    if (fd >= FD_SETSIZE) {
      ::close(fd);
      *fault = ConnectFault::Other;
      // Ends the whole call instead of trying the next address, because the shortage lies in this
      // process. Descriptor 1023 is still accepted, 1024 is not.
      return std::unexpected(kTooManyFiles);
    }
    int err = connect_one(fd, ai->ai_addr, ai->ai_addrlen, timeout);
    // From here the caller owns the descriptor.
    if (err == 0) return fd;
    last = err;
    *fault = err == ECONNREFUSED ? ConnectFault::Refused : ConnectFault::Unanswered;
    ::close(fd);
  }
  return std::unexpected(lib::os_error_text(last));
}

std::expected<mailstream*, std::string> open_stream(int fd, const std::string& host, bool tls,
                                                    const MailSettings& settings, ConnectFault* fault) {
  ignore_sigpipe();
  ConnectFault ignored;
  if (fault == nullptr) fault = &ignored;
  *fault = ConnectFault::Other;
  // With TLS the opening includes the handshake, so the connect time-out applies first and is
  // replaced at the end. A plain stream has no handshake and starts with the read time-out.
  time_t secs = whole_seconds(tls ? settings.connect_timeout : settings.read_timeout);
  if (!tls) {
    mailstream* s = mailstream_socket_open_timeout(fd, secs);
    if (s == nullptr) {
      ::close(fd);
      return std::unexpected("无法建立连接");
    }
    return s;
  }
  // The callback takes a non-const pointer, hence the local copy, which outlives the open call
  // that uses it.
  std::string name = host;
  mailstream* s = mailstream_ssl_open_with_callback_timeout(fd, secs, set_server_name, &name);
  if (s == nullptr) {
    ::close(fd);
    *fault = ConnectFault::Unanswered;
    return std::unexpected("TLS 握手失败");
  }
  if (auto v = verify_chain(s, host, settings); !v) {
    // Closing the stream also closes its descriptor, so there is no separate close as in the
    // failures above.
    mailstream_close(s);
    return std::unexpected(v.error());
  }
  // Reads after the handshake wait up to the read time-out.
  mailstream_low_set_timeout(mailstream_get_low(s), whole_seconds(settings.read_timeout));
  return s;
}

Watchdog::~Watchdog() {
  {
    // Setting the flag under the mutex keeps the thread from missing it between its test of stop_
    // and its wait.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  // Without an earlier arm() no thread was started and there is nothing to join.
  if (thread_.joinable()) thread_.join();
}

// Commands come in quick succession, so neither arming nor disarming wakes
// the thread unless it would otherwise sleep past the new deadline: it wakes
// at the deadline it slept for, looks at the current one and sleeps on.
void Watchdog::arm(mailstream* stream, std::chrono::milliseconds limit) {
  std::lock_guard lock(mutex_);
  stream_ = stream;
  deadline_ = std::chrono::steady_clock::now() + limit;
  armed_ = true;
  fired_ = false;
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  // If the thread sleeps until second 90 and the new deadline is 100, it is left alone: it wakes
  // at 90, finds the time not yet reached and sleeps until 100. A new deadline of 40 needs the
  // wake-up.
  if (!sleeping_until_ || deadline_ < *sleeping_until_) cv_.notify_all();
}

// Once this returns, the thread cannot cancel the stream until the next arm(), since it cancels
// only while holding the mutex with armed_ set. The caller should therefore disarm before closing
// the stream. fired_ keeps its value for a later query.
void Watchdog::disarm() {
  std::lock_guard lock(mutex_);
  armed_ = false;
}

bool Watchdog::fired() const {
  std::lock_guard lock(mutex_);
  return fired_;
}

void Watchdog::run() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    if (!armed_) {
      sleeping_until_.reset();
      cv_.wait(lock);
      continue;
    }
    sleeping_until_ = deadline_;
    cv_.wait_until(lock, deadline_);
    // All conditions are tested again after the wait, because it can also end through a
    // notification, a spurious wake-up or a deadline that has since been moved or disarmed.
    if (!stop_ && armed_ && std::chrono::steady_clock::now() >= deadline_) {
      fired_ = true;
      // Makes the cancel happen once per arm(); the next round then waits without a deadline.
      armed_ = false;
      if (stream_ != nullptr) mailstream_cancel(stream_);
    }
  }
}

}  // namespace kvr::email::detail
