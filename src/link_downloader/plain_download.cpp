/*
 * Fetches one link over http or https and stores the answer's body under a folder named after the
 * local date. download makes the day folder, refuses other schemes, runs the request, accepts only
 * a 2xx status, and then settles a name: the Content-Disposition first, the url path next, a
 * random name last. Both name helpers return an empty string for "no name", which is what moves
 * the choice on to the next source. Each failure comes back as an error text, and nothing is
 * written before the status check has passed except folders.
 */
#include "link_downloader/plain_download.h"

#include "logger/logger.h"
#include "smart_downloader/http_fetch.h"
#include "util/clock.h"
#include "util/crypto.h"
#include "attachment_downloader/attachment_naming.h"
#include "util/file_name.h"
#include "util/http_client.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace kvr::link_downloader {
namespace {

namespace fs = std::filesystem;

constexpr auto kTimeout = std::chrono::seconds(30);
constexpr std::string_view kUserAgent = "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36";

// The last component of a name that came from outside ("a/b\\c.pdf" -> "c.pdf"),
// empty for "", "." and "..".
std::string last_component(std::string_view name) {
  // Both separators count, so a Windows path in a header is cut as well and the result cannot lead
  // out of the day folder.
  const auto cut = name.find_last_of("/\\");
  if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
  if (name == "." || name == "..") return "";
  return std::string(name);
}

bool http_scheme(std::string_view url) {
  auto lower_starts = [&](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i]) return false;
    return true;
  };
  return lower_starts("http://") || lower_starts("https://");
}

std::string status_text(long status) {
  if (auto phrase = util::http::reason_phrase(status)) return fmt::format("{} {}", status, *phrase);
  return fmt::format("{} <unknown status code>", status);
}

std::expected<void, std::string> write_all(const fs::path& path, std::string_view body) {
  // O_NOFOLLOW makes the open fail when the last component is a symbolic link, so the body is not
  // written through it to another place.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  while (!body.empty()) {
    // write may take only part of the body; the loop drops what was taken and goes on with the
    // rest. A call interrupted by a signal is simply repeated.
    const ssize_t n = ::write(fd, body.data(), body.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The text is built before close, which may change errno.
      const std::string why = n == 0 ? "failed to write whole buffer" : std::strerror(errno);
      ::close(fd);
      return std::unexpected(why);
    }
    body.remove_prefix(static_cast<std::size_t>(n));
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

}  // namespace

// Reads `attachment; filename="a.pdf"` as "a.pdf". The key is matched in lower case and with its
// "=", so a header that has only the "filename*=" form yields no name and the url is used instead.
std::string disposition_file_name(const std::string& value) {
  if (!smart_downloader::detail::visible_ascii(value)) return "";
  constexpr std::string_view key = "filename=";
  const auto at = value.find(key);
  if (at == std::string::npos) return "";
  std::string_view name(value);
  name.remove_prefix(at + key.size());
  if (auto second = name.find(key); second != std::string_view::npos) name = name.substr(0, second);
  while (!name.empty() && name.front() == '"') name.remove_prefix(1);
  while (!name.empty() && name.back() == '"') name.remove_suffix(1);
  return last_component(name);
}

std::string url_file_name(const std::string& url) {
  std::string_view rest(url);
  const auto scheme = rest.find("://");
  if (scheme == std::string_view::npos) return "";
  rest.remove_prefix(scheme + 3);
  const auto path_at = rest.find_first_of("/?#");
  if (path_at == std::string_view::npos || rest[path_at] != '/') return "";
  std::string_view path = rest.substr(path_at);
  if (auto end = path.find_first_of("?#"); end != std::string_view::npos) path = path.substr(0, end);
  // The path starts with "/", so rfind finds one and slash + 1 is a valid offset.
  const auto slash = path.rfind('/');
  std::string_view segment = path.substr(slash + 1);
  if (segment.empty()) return "";
  return last_component(segment);
}

std::expected<PlainLinkDownloader, std::string> PlainLinkDownloader::create(fs::path base_directory) {
  std::error_code ec;
  if (!fs::exists(base_directory, ec)) {
    fs::create_directories(base_directory, ec);
    if (ec) return std::unexpected(ec.message());
  }
  return PlainLinkDownloader(std::move(base_directory));
}

std::expected<PlainDownloadResult, std::string> PlainLinkDownloader::download(const std::string& url) const {
  const fs::path day = base_ / util::Clock::local_now("%Y%m%d");
  std::error_code ec;
  if (!fs::exists(day, ec)) {
    fs::create_directories(day, ec);
    if (ec) return std::unexpected(fmt::format("创建子目录失败: {}", ec.message()));
  }
  if (!http_scheme(url)) return std::unexpected(fmt::format("请求失败: {}", "只支持 http 和 https 链接"));
  smart_downloader::detail::GetOptions options{kTimeout, 10, std::string(kUserAgent)};
  auto answer = smart_downloader::detail::http_get(url, true, options);
  if (!answer) return std::unexpected(fmt::format("请求失败: {}", answer.error()));
  if (answer->status < 200 || answer->status > 299)
    return std::unexpected(fmt::format("HTTP错误: {}", status_text(answer->status)));

  std::string name;
  if (answer->content_disposition) name = disposition_file_name(*answer->content_disposition);
  if (name.empty()) name = url_file_name(url);
  if (name.empty()) name = fmt::format("download_{}.bin", util::uuid_v4().substr(0, 8));
  // ".", ".." or a private file's name is no name: typed by the bytes, as
  // an attachment of that name is.
  name = util::clean_file_name(attachment_downloader::saving_name(name, answer->body), "download.bin");

  fs::path target = day / name;
  // symlink_status looks at the entry itself, so a dangling link counts as taken too; following it
  // would report the name as free, and write_all would then fail on the link.
  if (fs::exists(fs::symlink_status(target, ec))) {
    const fs::path free = util::free_path(day, name);
    logger::info(fmt::format("文件已存在，改用新文件名: {} -> {}", target.string(), free.string()));
    target = free;
    // Keeps the reported file_name equal to the name on disk.
    name = target.filename().string();
  }
  if (auto w = write_all(target, answer->body); !w) return std::unexpected(fmt::format("保存文件失败: {}", w.error()));
  return PlainDownloadResult{url, name, target, answer->body.size()};
}

}  // namespace kvr::link_downloader
