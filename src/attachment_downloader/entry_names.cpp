/*
 * Turns the name bytes of ZIP entries into UTF-8 text, and an entry name into a relative path with
 * no root, drive or ".." part. zip_names takes the bytes and the UTF-8 flag from each record's
 * local header and keys the decoded text by data offset. safe_relative works on the text alone and
 * touches no file.
 */
#include "attachment_downloader/entry_names.h"

#include "util/text.h"
#include "util/utf8.h"

namespace kvr::attachment_downloader {
namespace fs = std::filesystem;

std::string zip_entry_name(std::string_view bytes, bool utf8_flag) {
  if (utf8_flag || util::utf8::is_valid(bytes)) return util::utf8::to_valid(bytes);
  // Tried before code page 437, which gives every byte a character and so would never leave
  // anything for GB18030.
  if (auto gb = util::text::charset_to_utf8(bytes, "GB18030", true)) return *gb;
  if (auto dos = util::text::charset_to_utf8(bytes, "ibm-437", true)) return *dos;
  return util::utf8::to_valid(bytes);
}

std::unordered_map<std::uint64_t, std::string> zip_names(const std::vector<ZipRecord>& records) {
  std::unordered_map<std::uint64_t, std::string> names;
  for (const ZipRecord& r : records)
    if (!r.local_header.empty())
      names.emplace(data_offset(r), zip_entry_name(std::string_view(r.local_header).substr(30),
                                                   (local_field(r, 6) & 0x0800) != 0));
  return names;
}

std::optional<fs::path> safe_relative(std::string_view name, bool drop_root) {
  if (drop_root)
    while (!name.empty() && (name.front() == '/' || name.front() == '\\')) name.remove_prefix(1);
  if (name.empty() || name.front() == '/' || name.front() == '\\') return std::nullopt;
  if (name.size() >= 2 && name[1] == ':') return std::nullopt;
  fs::path out;
  std::size_t start = 0;
  // Runs one step past the last character so that the final component is cut like the others:
  // "a/b" is cut at 1 and at 3.
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/' || name[i] == '\\') {
      std::string_view part = name.substr(start, i - start);
      start = i + 1;
      if (part.empty() || part == ".") continue;
      if (part == "..") return std::nullopt;
      if (part.find('\0') != std::string_view::npos) return std::nullopt;
      out /= std::string(part);
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace kvr::attachment_downloader
