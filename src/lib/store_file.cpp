/*
 * Reads and replaces whole store files, resolving the path through resolve_private_file before
 * each access. The reads and writes here take no lock themselves: a caller that loads, changes and
 * saves must hold store_file_mutex across all of it, or another save can slip in between.
 */
#include "lib/store_file.h"

#include "lib/file_io.h"
#include "lib/os_error.h"
#include "lib/private_files.h"
#include "util/utf8.h"

#include <sys/stat.h>

#include <map>
#include <memory>

namespace kvr::lib {

std::mutex& store_file_mutex(const std::filesystem::path& path) {
  static std::mutex table_mutex;
  static std::map<std::string, std::unique_ptr<std::mutex>> table;
  std::lock_guard lock(table_mutex);
  // Normalising the text lets "/d/./a.json" and "/d/a.json" share one lock; links are not
  // followed. Entries are never removed, so the returned reference stays valid.
  auto& slot = table[path.lexically_normal().string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

std::expected<std::optional<std::string>, std::string> read_store_text(const std::filesystem::path& path) {
  auto file = resolve_private_file(path);
  if (!file) return std::unexpected(file.error());
  struct stat st {};
  // Any failing stat counts as absent, while a file that exists but cannot be read is an error
  // below.
  if (::stat(file->c_str(), &st) != 0) return std::optional<std::string>();
  auto bytes = read_whole_file(file->string());
  if (!bytes) return std::unexpected(os_error_text(bytes.error()));
  if (!util::utf8::is_valid(*bytes)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::optional<std::string>(std::move(*bytes));
}

std::expected<void, std::string> write_store_text(const std::filesystem::path& path, std::string_view text) {
  auto file = resolve_private_file(path);
  if (!file) return std::unexpected(file.error());
  if (auto ec = write_private_file(*file, text)) return std::unexpected(os_error_text(ec));
  return {};
}

std::expected<void, std::string> write_store_pieces(const std::filesystem::path& path,
                                                    const std::function<bool(std::string&)>& next) {
  auto file = resolve_private_file(path);
  if (!file) return std::unexpected(file.error());
  if (auto ec = write_private_file_in_pieces(*file, next)) return std::unexpected(os_error_text(ec));
  return {};
}

}  // namespace kvr::lib
