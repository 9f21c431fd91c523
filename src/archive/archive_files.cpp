/*
 * Packs chosen tickets into an archive folder and a ZIP file, and later copies that ZIP file out.
 * create_archive filters the loaded tickets, writes the two JSON files into a folder named by a
 * new id, then zips that folder. The id it returns is what export_archive takes to find the ZIP
 * file again. Both get their base folder from archives_directory, and failures travel back as text
 * in std::expected.
 */
#include "archive/archive_files.h"

#include "archive/zip_writer.h"
#include "lib/data_dir.h"
#include "lib/legacy_tickets.h"
#include "lib/os_error.h"
#include "lib/private_files.h"
#include "util/clock.h"
#include "util/crypto.h"
#include "util/json_reader.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <ctime>
#include <fstream>
#include <set>

namespace kvr::archive {
namespace {

namespace fs = std::filesystem;
using lib::os_error_text;

std::expected<void, std::string> write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected(os_error_text(errno));
  // The stream buffers, so a full disk may show only at close; the state is therefore tested again
  // after it.
  out << text;
  out.close();
  if (!out) return std::unexpected(os_error_text(errno));
  return {};
}

// One plain file name: no separator, no "." or "..", no NUL.
bool is_plain_component(const std::string& s) {
  // A backslash is refused as well as "/", and a NUL because it would end the path early in a
  // system call.
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos &&
         s.find('\\') == std::string::npos && s.find('\0') == std::string::npos;
}

}  // namespace

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t frac = ns % 1'000'000'000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. One
  // nanosecond before the epoch gives secs 0 and frac -1, which becomes secs -1 and frac
  // 999999999, that is 23:59:59.999999999 of the day before.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  // Takes the shortest exact form: 500000000 ns prints ".500", 1500000 ns prints ".001500", and a
  // whole second prints no fraction.
  if (frac != 0) {
    if (frac % 1'000'000 == 0)
      out += fmt::format(".{:03}", frac / 1'000'000);
    else if (frac % 1'000 == 0)
      out += fmt::format(".{:06}", frac / 1'000);
    else
      out += fmt::format(".{:09}", frac);
  }
  return out + "+00:00";
}

std::expected<fs::path, std::string> archives_directory() {
  auto dir = lib::resolve_app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  if (auto ec = lib::keep_private_subfolder(*dir, "archives", lib::KeptFolder::may_be_link))
    return std::unexpected(lib::kept_folder_failure(*dir, "archives", ec, "创建归档目录失败: "));
  return *dir / "archives";
}

std::expected<std::string, std::string> create_archive(const std::vector<std::string>& ticket_ids) {
  auto tickets = lib::load_legacy_tickets();
  if (!tickets) return std::unexpected(tickets.error());
  // As a set, an id given twice selects its ticket once; ids that match no ticket are ignored.
  const std::set<std::string> wanted(ticket_ids.begin(), ticket_ids.end());
  std::vector<lib::Ticket> selected;
  double total = 0;
  for (const auto& t : *tickets) {
    if (!wanted.contains(t.id)) continue;
    selected.push_back(t);
    total += t.amount;
  }
  const std::size_t count = selected.size();
  // Tested before the folder is made, so an empty selection leaves nothing on disk.
  if (count == 0) return std::unexpected(std::string("没有要归档的票据"));

  const std::string id = util::uuid_v4();
  const std::string creation = rfc3339_utc(util::Clock::now());
  auto archives = archives_directory();
  if (!archives) return std::unexpected(archives.error());
  const fs::path folder = *archives / id;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(os_error_text(ec));

  if (auto w = write_file(folder / "tickets.json", lib::serialize_tickets_json(selected)); !w)
    return std::unexpected(w.error());

  nlohmann::json meta = nlohmann::json::object();
  meta["creation_date"] = creation;
  meta["format"] = "json";
  meta["id"] = id;
  meta["name"] = "票据归档";
  meta["ticket_count"] = count;
  // JSON has no infinity or NaN, so a total that is not finite is written as null.
  meta["total_amount"] = std::isfinite(total) ? nlohmann::json(total) : nlohmann::json(nullptr);
  if (auto w = write_file(folder / "metadata.json", util::json::pretty(meta)); !w) return std::unexpected(w.error());

  auto again = archives_directory();
  if (!again) return std::unexpected(again.error());
  // The ZIP file goes beside the folder, not into it, so the walk over the folder cannot meet the
  // file being written.
  if (auto z = zip_directory(folder, *again / (id + ".zip")); !z) return std::unexpected(z.error());
  return id;
}

std::expected<void, std::string> export_archive(const std::string& archive_id, const std::string& export_path) {
  auto archives = archives_directory();
  if (!archives) return std::unexpected("导出归档失败: " + archives.error());
  // The id names a file inside the archives folder and nothing else.
  if (!is_plain_component(archive_id)) return std::unexpected(std::string("导出归档失败: 归档文件不存在"));
  // The suffix is appended as text, so an id that contains a dot keeps its whole name.
  const fs::path zip = *archives / (archive_id + ".zip");
  std::error_code ec;
  if (!fs::exists(zip, ec)) return std::unexpected(std::string("导出归档失败: 归档文件不存在"));
  fs::copy_file(zip, export_path, fs::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected("导出归档失败: " + os_error_text(ec));
  return {};
}

}  // namespace kvr::archive
