// The HTTP plugin: the page's fetches, limited to the command's URL scope and
// to https (plain http only for loopback unless the setting allows it), with
// a cookie jar (0600) loaded before the first fetch and written back at exit.
// libcurl is first touched by that fetch (or the exit), never by the start.
#include "shell/http_policy.h"
#include "shell/plugin.h"
#include "lib/path_text.h"
#include "lib/private_files.h"
#include "shell/scope.h"
#include "util/unique_fd.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <atomic>
#include <mutex>

namespace kvr::shell {

bool is_loopback_http(std::string_view url) {
  if (ascii_lower(url.substr(0, 7)) != "http://") return false;
  const std::string h = url_host(url).value_or("");
  if (h == "localhost" || h == "[::1]") return true;
  if (!h.starts_with("127.")) return false;
  int dots = 0;
  for (char c : h) {
    if (c == '.') ++dots;
    else if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return dots == 3;
}

bool fetch_transport_allowed(std::string_view url, bool allow_plain_http_remote) {
  const std::string s = ascii_lower(url.substr(0, 8));
  if (s.starts_with("https://")) return true;
  if (s.starts_with("http://")) return is_loopback_http(url) || allow_plain_http_remote;
  return false;
}

namespace {

using nlohmann::json;

// One fetch from its checking to the reading of its body. fetch fills in the request part, send
// adds the response, and read_body or a cancel removes it.
struct Request {
  std::string method = "GET", url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  long connect_timeout_ms = 10000;
  std::string response_body;
  // Tells an empty response body from a request that has not been answered yet.
  bool has_response = false;
};

// libcurl may call this many times for one body, with data that is not null-terminated. Returning
// any count other than the one received makes the transfer fail.
std::size_t collect(char* p, std::size_t size, std::size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, size * n);
  return size * n;
}

// Called by libcurl with one complete header line at a time. Repeated names, such as several
// Set-Cookie lines, stay separate pairs in the order they came.
std::size_t collect_header(char* p, std::size_t size, std::size_t n, void* ud) {
  auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(ud);
  std::string_view line(p, size * n);
  if (line.starts_with("HTTP/")) headers->clear();  // a new response (after 100 Continue)
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
    headers->emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

// Carries a fetch through three calls joined by an id: fetch checks and stores the request,
// fetch_send performs it, and fetch_read_body hands over the body. Cookies live in a curl share
// used by every transfer, so one response's cookies reach the next request.
class HttpPlugin final : public Plugin {
 public:
  ~HttpPlugin() override {
    // Null when neither a fetch nor the exit made the share. Each easy handle is cleaned up in the
    // method that made it, which has to come before this, as curl does not free a share still in
    // use.
    if (share_ != nullptr) curl_share_cleanup(share_);
  }

  std::string_view name() const override { return "http"; }

  bool handle(PluginCall& c) override {
    if (c.command == "fetch") c.respond(fetch(c));
    else if (c.command == "fetch_send") c.respond(send(c));
    else if (c.command == "fetch_read_body") c.respond(read_body(c));
    else if (c.command == "fetch_cancel" || c.command == "fetch_cancel_body") {
      // Removes the stored request and answers null even when the id is unknown. A transfer
      // already under way is not stopped: send works on its own copy and drops the body when it
      // finds the entry gone.
      std::lock_guard lock(mu_);
      if (auto rid = c.args.find("rid"); rid != c.args.end() && rid->is_number_unsigned()) {
        requests_.erase(rid->get<std::uint64_t>());
      }
      c.respond(nullptr);
    } else {
      return false;
    }
    return true;
  }

  // Only remembers the folder. It must be set before share() first runs, because the jar is loaded
  // there once and not looked for again.
  void on_start(const ShellEnv& env) override { jar_folder_ = env.jar_folder; }

  void on_exit(const ShellEnv&) override {
    // The jar lives in its own folder only, judged at the start; judged
    // again (and made again when the user removed it meanwhile).
    if (jar_folder_.empty() || !lib::make_sure_of_private_folder(jar_folder_)) return;
    // The jar is written by us through the private-file writer (0600 from the
    // first byte); curl's own jar writer would create it with the umask's mode.
    CURLSH* jar = share();
    // When no fetch was made in this run, share() has just loaded the old jar, so the rewrite
    // below keeps the stored cookies. The cookies of a share can be listed only through an easy
    // handle attached to it.
    CURL* h = curl_easy_init();
    if (h == nullptr) return;
    curl_easy_setopt(h, CURLOPT_SHARE, jar);
    struct curl_slist* cookies = nullptr;
    std::string text = "# Netscape HTTP Cookie File\n";
    // The list has one line per cookie in the Netscape form, the same form load_jar feeds back.
    // The caller owns it and frees it below.
    if (curl_easy_getinfo(h, CURLINFO_COOKIELIST, &cookies) == CURLE_OK) {
      for (auto* c = cookies; c != nullptr; c = c->next) {
        text += c->data;
        text += '\n';
      }
    }
    curl_slist_free_all(cookies);
    curl_easy_cleanup(h);
    lib::write_private_file(jar_folder_ / kJarName, text);
    std::fill(text.begin(), text.end(), '\0');
  }

 private:
  // The cookie share, made (with curl's global set-up and the jar's cookies)
  // on first use.
  CURLSH* share() {
    // Threads that arrive during the first call wait until the jar is loaded, so no transfer
    // starts with half the cookies. load_jar uses share_ directly, as calling share() from inside
    // would wait on this same flag for ever.
    std::call_once(share_once_, [this] {
      curl_global_init(CURL_GLOBAL_DEFAULT);
      share_ = curl_share_init();
      // Only cookies are shared; connections and name lookups stay with each handle.
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
      // The unary plus turns the lambda into a plain function pointer. curl_share_setopt takes
      // variable arguments, so no conversion would happen by itself.
      curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data, curl_lock_access, void* ud) {
        static_cast<std::mutex*>(ud)->lock();
      });
      curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data, void* ud) {
        static_cast<std::mutex*>(ud)->unlock();
      });
      // The lock functions and their mutex must be in place before any handle joins the share, and
      // load_jar on the next line attaches the first one.
      curl_share_setopt(share_, CURLSHOPT_USERDATA, &share_mu_);
      if (!jar_folder_.empty()) load_jar();
    });
    return share_;
  }

  // Reads the jar only from the user's own regular file, opened without
  // following a link; anything else at its name (a link, another user's
  // file, a folder, a FIFO) is moved aside unread, with a line on standard
  // error, and the program starts with an empty jar.
  void load_jar() {
    // Holding the folder open ties the open, the look and the renaming below to one folder, even
    // if its path is changed in between.
    util::UniqueFd folder(::open(jar_folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) return;
    // With O_NOFOLLOW a symbolic link fails to open instead of leading elsewhere. O_NONBLOCK keeps
    // a FIFO without a writer from blocking the open.
    util::UniqueFd fd(::openat(folder.get(), kJarName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    const bool opened = fd.get() >= 0 && ::fstat(fd.get(), &st) == 0;
    // No jar yet is the normal first run and gives no message. When the open fails, fstat is
    // skipped, so errno is still the one openat set.
    if (!opened && errno == ENOENT) return;
    if (!opened || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
      fd.reset(-1);
      struct stat seen {};
      // The name may have gone since the open; then there is nothing to report or move.
      if (::fstatat(folder.get(), kJarName, &seen, AT_SYMLINK_NOFOLLOW) != 0) return;
      // The line says what was found and that only its name changed: whoever
      // put it there, it stays as it was, unread, beside the fresh jar.
      const std::string_view what = S_ISLNK(seen.st_mode)           ? "是符号链接"
                                    : seen.st_uid != ::geteuid()    ? "不属于当前用户"
                                    : !S_ISREG(seen.st_mode)        ? "不是普通文件"
                                                                    : "无法打开";
      // Empty when the renaming failed; the message then leaves out its last part.
      const auto aside = lib::move_aside(folder.get(), kJarName);
      const std::string line = fmt::format(
          "[Cookie] 文件 {} {}，未读取{}\n", lib::quoted_path(jar_folder_ / kJarName), what,
          aside ? "，已原样改名为 " + lib::quoted_path(jar_folder_ / *aside) : "");
      std::fwrite(line.data(), 1, line.size(), stderr);
      return;
    }
    std::string text;
    if (st.st_size > kMaxJarBytes) return;
    char buffer[1 << 14];
    for (;;) {
      const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
      // Checked again while reading, since the file can grow after fstat gave its size.
      if (text.size() > static_cast<std::size_t>(kMaxJarBytes)) return;
    }
    CURL* h = curl_easy_init();
    if (h == nullptr) return;
    curl_easy_setopt(h, CURLOPT_SHARE, share_);
    // One line at a time, in the file's (Netscape) form; comments are skipped.
    std::size_t start = 0;
    // Takes "a\r\nb" as two lines: the first ends at offset 2 and loses its '\r', the next starts
    // at 3 and runs to the end of the text at 4, and start becomes 5, which ends the loop.
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Lines starting with '#' must be passed on too: curl marks HttpOnly cookies with the prefix
      // "#HttpOnly_" and tells them from real comments itself.
      if (!line.empty()) curl_easy_setopt(h, CURLOPT_COOKIELIST, line.c_str());
      std::fill(line.begin(), line.end(), '\0');
      start = end + 1;
    }
    curl_easy_cleanup(h);
    std::fill(text.begin(), text.end(), '\0');
  }

  static constexpr const char* kJarName = ".cookies";
  // A jar larger than this is no jar the program wrote.
  static constexpr off_t kMaxJarBytes = 16 << 20;

  // Sends nothing: it checks the whole request, stores it and answers the id for fetch_send. A
  // refused request leaves no entry behind.
  lib::CommandResult fetch(PluginCall& c) {
    const json* cfg = c.args.contains("clientConfig") ? &c.args["clientConfig"] : nullptr;
    if (cfg == nullptr || !cfg->is_object()) {
      return std::unexpected("invalid args `clientConfig` for command `plugin:http|fetch`: missing field `clientConfig`");
    }
    auto url = string_arg(*cfg, "url", "plugin:http|fetch");
    if (!url) return std::unexpected(url.error());
    // The scope is tested before the transport, so a URL failing both is reported as out of scope.
    // A missing scope refuses every URL.
    if (c.access.command_scope == nullptr || !scope_admits_url(*c.access.command_scope, *url)) {
      return std::unexpected(fmt::format("url not allowed on the configured scope: {}", *url));
    }
    if (!fetch_transport_allowed(*url, c.env->allow_plain_http_remote)) {
      return std::unexpected(fmt::format("plain http is allowed only for loopback hosts: {}", *url));
    }
    Request r;
    r.url = *url;
    r.method = cfg->value("method", std::string("GET"));
    std::transform(r.method.begin(), r.method.end(), r.method.begin(), [](unsigned char ch) { return std::toupper(ch); });
    // The method goes into the request line as it is, so only these words are let through; "post"
    // has already become "POST".
    static const std::set<std::string> kMethods = {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"};
    if (!kMethods.contains(r.method)) return std::unexpected(fmt::format("unsupported method: {}", r.method));
    if (auto h = cfg->find("headers"); h != cfg->end() && h->is_array()) {
      for (const auto& pair : *h) {
        // A badly shaped entry is skipped, while a bad character in a well-shaped one fails the
        // whole fetch.
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) continue;
        const auto k = pair[0].get<std::string>(), v = pair[1].get<std::string>();
        // A line break would begin another header line, and a colon in the name would move the
        // point where name and value part.
        if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) {
          return std::unexpected(fmt::format("invalid header: {}", k));
        }
        r.headers.emplace_back(k, v);
      }
    }
    if (auto d = cfg->find("data"); d != cfg->end()) {
      if (d->is_string()) r.body = d->get<std::string>();
      else if (d->is_array()) {
        // [104, 105] becomes the body "hi", while 256 or a negative number is refused. Data that
        // is neither a string nor an array leaves the body empty.
        for (const auto& b : *d) {
          if (!b.is_number_unsigned() || b.get<unsigned>() > 255) return std::unexpected("invalid body bytes");
          r.body.push_back(static_cast<char>(b.get<unsigned>()));
        }
      }
    }
    if (auto t = cfg->find("connectTimeout"); t != cfg->end() && t->is_number_unsigned()) {
      // Kept between 0.1 and 60 seconds: 50 becomes 100 and 90000 becomes 60000. Without the field
      // the default of 10000 stays.
      r.connect_timeout_ms = std::clamp<long>(t->get<long>(), 100, 60000);
    }
    std::lock_guard lock(mu_);
    const std::uint64_t rid = next_rid_++;
    requests_[rid] = std::move(r);
    return rid;
  }

  // Performs a stored request and blocks until it ends. The answer carries status and headers
  // only; the body waits in the entry for read_body.
  lib::CommandResult send(PluginCall& c) {
    Request r;
    std::uint64_t rid = 0;
    {
      std::lock_guard lock(mu_);
      auto it = c.args.find("rid");
      if (it == c.args.end() || !it->is_number_unsigned() || !requests_.contains(it->get<std::uint64_t>())) {
        return std::unexpected("resource id is invalid");
      }
      rid = it->get<std::uint64_t>();
      // Copied so that the lock is not held during the transfer, which may last two minutes and
      // would stall the other calls. The entry itself stays, as the response is stored in it
      // later.
      r = requests_[rid];
    }
    CURLSH* jar = share();
    CURL* h = curl_easy_init();
    if (h == nullptr) return std::unexpected("HTTP client unavailable");
    curl_slist* hdrs = nullptr;
    // curl_slist_append copies the text, so the temporary string may go at once.
    for (const auto& [k, v] : r.headers) hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
    std::string body;
    std::vector<std::pair<std::string, std::string>> resp_headers;
    curl_easy_setopt(h, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    // CUSTOMREQUEST changes only the word sent; without NOBODY curl would wait for a body that a
    // HEAD response never has.
    if (r.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    // POST, PUT and PATCH take this way even with an empty body, so that a length of 0 is sent.
    if (!r.body.empty() || r.method == "POST" || r.method == "PUT" || r.method == "PATCH") {
      // curl keeps this pointer and does not copy the bytes, so `r` must outlive the transfer. The
      // explicit size lets the body contain zero bytes.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // a redirect target would escape the scope check
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, r.connect_timeout_ms);
    // Limits the whole transfer in seconds, whatever connect timeout the page chose.
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 120L);
    // Keeps curl from using signals for its timeouts, which would not work well with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SHARE, jar);
    curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");  // the cookie engine on, the jar in the share
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &collect_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &resp_headers);
    const CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(hdrs);
    curl_easy_cleanup(h);
    // Only a failed transfer ends here; a 404 is a normal answer with its status. The entry stays
    // without a response, so the same id can be sent again.
    if (rc != CURLE_OK) return std::unexpected(fmt::format("请求失败: {}", curl_easy_strerror(rc)));
    json headers = json::array();
    for (const auto& [k, v] : resp_headers) headers.push_back(json::array({k, v}));
    {
      std::lock_guard lock(mu_);
      auto it = requests_.find(rid);
      // The entry may have been cancelled during the transfer; the body is then dropped, though
      // the status and headers are still answered.
      if (it != requests_.end()) {
        it->second.response_body = std::move(body);
        it->second.has_response = true;
      }
    }
    return json{{"status", status}, {"statusText", ""}, {"url", r.url}, {"headers", headers}, {"rid", rid}};
  }

  // Gives the body out once: the entry is erased, so a second read of the same id is refused, as
  // is a read before the response has arrived.
  lib::CommandResult read_body(PluginCall& c) {
    std::lock_guard lock(mu_);
    auto it = c.args.find("rid");
    if (it == c.args.end() || !it->is_number_unsigned()) return std::unexpected("resource id is invalid");
    auto r = requests_.find(it->get<std::uint64_t>());
    if (r == requests_.end() || !r->second.has_response) return std::unexpected("resource id is invalid");
    json bytes = json::array();
    for (unsigned char ch : r->second.response_body) bytes.push_back(ch);
    requests_.erase(r);
    return bytes;
  }

  // mu_ guards requests_ and next_rid_; share_mu_ is locked only by curl through the share's
  // callbacks. They are separate so that curl's cookie work does not wait for the request table.
  std::mutex mu_, share_mu_;
  std::map<std::uint64_t, Request> requests_;
  std::uint64_t next_rid_ = 1;
  std::filesystem::path jar_folder_;
  std::once_flag share_once_;
  CURLSH* share_ = nullptr;
};

}  // namespace

PluginPtr make_http_plugin() { return std::make_unique<HttpPlugin>(); }

}  // namespace kvr::shell
