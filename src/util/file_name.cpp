/*
 * Turns an outside name into one usable path component and finds or creates an unused file under
 * it. Cleaning rewrites the name character by character, strips its ends and then shortens it.
 * Creation asks for a free path and opens it exclusively, repeating both steps if another writer
 * was faster.
 */
#include "util/file_name.h"

#include "util/text.h"
#include "util/utf8.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace kvr::util {

namespace {

bool is_reserved(char32_t cp) {
  switch (cp) {
    case '/': case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|': return true;
    default: return false;
  }
}

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp < 0xA0); }

std::string_view strip_dots_and_blanks(std::string_view s) {
  // Removing dots can expose blanks and the reverse, so this repeats until nothing changes: ". .a"
  // becomes " .a", then "a".
  for (;;) {
    const std::string_view before = s;
    s = text::trim(s);
    while (!s.empty() && s.front() == '.') s.remove_prefix(1);
    while (!s.empty() && s.back() == '.') s.remove_suffix(1);
    if (s == before) return s;
  }
}

// Splits "stem.ext" at the last dot; a short extension only (else none).
std::pair<std::string_view, std::string_view> split_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  // A leading dot starts a stem, not an extension, so ".profile" has none.
  if (dot == std::string_view::npos || dot == 0 || name.size() - dot > 16) return {name, {}};
  return {name.substr(0, dot), name.substr(dot)};
}

}  // namespace

std::string clean_file_name(std::string_view name, std::string_view fallback) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const char32_t cp = utf8::decode(name, i).value_or(utf8::kReplacement);
    // Dropping controls before the dot test means that one between two dots cannot keep them
    // apart.
    if (is_control(cp)) continue;
    if (is_reserved(cp)) {
      out.push_back('_');
    } else if (cp == '.' && !out.empty() && out.back() == '.') {
      continue;  // ".." never survives
    } else {
      utf8::append(out, cp);
    }
  }
  // Stripping comes first so that blanks and dots at the ends do not use up the byte limit.
  std::string clean = shorten_file_name(strip_dots_and_blanks(out), kMaxFileNameBytes);
  if (clean.empty()) return std::string(fallback);
  return clean;
}

std::string shorten_file_name(std::string_view name, std::size_t max_bytes) {
  if (name.size() <= max_bytes) return std::string(name);
  auto [stem, ext] = split_extension(name);
  if (ext.size() >= max_bytes) {
    stem = name;
    ext = {};
  }
  // With a limit of 200 and ".pdf", the stem gets 196 bytes; the result can be shorter after the
  // cut and strip.
  std::string out(strip_dots_and_blanks(text::truncate_bytes(stem, max_bytes - ext.size())));
  out += ext;
  return out;
}

std::filesystem::path free_path(const std::filesystem::path& dir, std::string_view name) {
  std::error_code ec;
  std::filesystem::path candidate = dir / std::string(name);
  auto [stem, ext] = split_extension(name);
  // symlink_status does not follow links, so a dangling link counts as taken. A failed status
  // query counts as free and ends the search.
  for (unsigned n = 1; std::filesystem::exists(std::filesystem::symlink_status(candidate, ec)); ++n) {
    // The counter must fit beside a name already at the file system's limit.
    const std::string counter = fmt::format(" ({}){}", n, ext);
    // For " (1).pdf", 8 bytes, the stem keeps up to 247. It is cut from the original stem each
    // time, so counters never pile up.
    const std::size_t room = kFileSystemNameBytes > counter.size() ? kFileSystemNameBytes - counter.size() : 0;
    candidate = dir / (std::string(text::truncate_bytes(stem, room)) + counter);
  }
  return candidate;
}

std::expected<std::filesystem::path, std::string> create_free_file(const std::filesystem::path& dir,
                                                                   std::string_view name) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const std::filesystem::path p = free_path(dir, name);
    // O_EXCL makes the check and the creation one step; free_path's answer may be outdated by now.
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      return p;
    }
    if (errno != EEXIST) return std::unexpected(fmt::format("创建文件失败: {}: {}", p.string(), std::strerror(errno)));
    // Another writer took the name between the check and the open: look again.
  }
  return std::unexpected(fmt::format("创建文件失败: {}: 没有可用的文件名", (dir / std::string(name)).string()));
}

}  // namespace kvr::util
