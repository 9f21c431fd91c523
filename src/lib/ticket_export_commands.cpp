/*
 * Copies the files behind a selection of tickets into a time-stamped folder, and asks the user for
 * the parent directory through a dialog. An export checks its input, collects the copy plan,
 * creates the folder and then copies item by item, so one failing file is reported beside those
 * that worked. A set of names already written runs through the copies and keeps items of one
 * export apart. The dialog's callback leaves its answer in a mutex-guarded slot, which a task that
 * reschedules itself polls until it can respond.
 */
#include "lib/ticket_export_commands.h"

#include "lib/args.h"
#include "lib/os_error.h"
#include "lib/task_runtime.h"
#include "logger/logger.h"
#include "util/clock.h"
#include "util/utf8.h"

#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <variant>

namespace kvr::lib {
namespace {

namespace fs = std::filesystem;
using ticket_exporter::ExportItem;

// Splits at the last dot and leaves the dot with the extension: "a.b.pdf" gives "a.b" and ".pdf".
// Joining both parts restores the name.
std::pair<std::string, std::string> stem_and_extension(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

// The name for this export: the planned one, or "stem(N).ext" when this
// export already wrote it.
std::string unused_name(const std::string& planned, const std::set<std::string>& used) {
  if (!used.contains(planned)) return planned;
  auto [stem, ext] = stem_and_extension(planned);
  for (int i = 1; i <= 1000; ++i) {
    std::string candidate = fmt::format("{}({}){}", stem, i, ext);
    if (!used.contains(candidate)) return candidate;
  }
  // Reached only when the planned name and all 1000 numbered ones are used. A clash here is still
  // caught, because copy_export_file refuses an existing destination.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(util::Clock::now().time_since_epoch()).count();
  return fmt::format("{}_{}_{}", stem, secs, ext);
}

struct FolderSlot {
  struct Cancelled {};
  std::mutex mutex;
  // monostate means no answer yet, which keeps a dialog still open apart from one the user
  // cancelled.
  std::variant<std::monostate, Cancelled, std::string> state;
};

// One look at the slot. It either responds and stops, or moves `respond` into the next scheduled
// look, so a request gets a single answer.
void look_for_folder(std::shared_ptr<FolderSlot> slot, std::chrono::steady_clock::time_point start, DialogWait wait,
                     Responder respond) {
  std::variant<std::monostate, FolderSlot::Cancelled, std::string> answer;
  {
    // A held lock counts as "no answer yet" and the next look tries again, so the task never
    // blocks. The state is copied to release the lock before logging and responding.
    std::unique_lock<std::mutex> lock(slot->mutex, std::try_to_lock);
    if (lock.owns_lock()) answer = slot->state;
  }
  if (std::holds_alternative<FolderSlot::Cancelled>(answer)) {
    logger::info("[命令] 用户取消目录选择");
    // Cancelling is a successful reply with an empty string; errors are kept for the timeout.
    respond(nlohmann::ordered_json(""));
    return;
  }
  if (auto* chosen = std::get_if<std::string>(&answer)) {
    const std::string path = util::utf8::to_valid(*chosen);
    logger::info("[命令] 用户选择的导出目录: " + path);
    respond(nlohmann::ordered_json(path));
    return;
  }
  // Tested after the answer, so a folder found on a late look still wins over the timeout.
  if (std::chrono::steady_clock::now() - start > wait.limit) {
    respond(std::unexpected(std::string("目录选择对话框超时")));
    return;
  }
  // `start` is passed on unchanged, so the limit covers the whole wait and not one poll interval.
  TaskRuntime::shared().run_after(wait.poll, [slot = std::move(slot), start, wait, respond = std::move(respond)]() mutable {
    look_for_folder(std::move(slot), start, wait, std::move(respond));
  });
}

}  // namespace

std::expected<fs::path, std::string> create_export_directory(const std::string& target_dir) {
  // The name is exact to the second, so two exports within one second share a folder;
  // copy_export_file then keeps their files apart.
  const fs::path dir = fs::path(target_dir) / ("KVR-Tickets-" + util::Clock::local_now("%Y%m%d %H%M%S"));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    if (ec == std::errc::permission_denied)
      return std::unexpected("创建导出目录失败: 没有权限访问该目录 '" + target_dir +
                             "'，请选择其他目录（如桌面或文档文件夹）");
    return std::unexpected("创建导出目录失败: " + os_error_text(ec));
  }
  logger::info("[批量导出] 创建导出目录: " + dir.string());
  return dir;
}

std::expected<fs::path, std::string> copy_export_file(const ExportItem& item, const fs::path& dir,
                                                      std::set<std::string>& used) {
  std::error_code ec;
  (void)fs::status(item.source_path, ec);
  if (ec || item.source_path.empty() || !fs::exists(item.source_path, ec))
    return std::unexpected("源文件不存在: " + item.source_path);
  // Two suffixes can combine. With "a.pdf" already used, the choice is "a(1).pdf"; if the folder
  // also holds a file of that name, the copy becomes "a(1)-1.pdf".
  const std::string chosen = unused_name(item.target_file_name, used);
  auto [stem, ext] = stem_and_extension(chosen);
  // A file that was in the folder before this export is never replaced: the
  // copy refuses an existing destination and moves on to a free "-N" name.
  for (int n = 0; n <= 10000; ++n) {
    const std::string name = n == 0 ? chosen : fmt::format("{}-{}{}", stem, n, ext);
    const fs::path dest = dir / name;
    ec.clear();
    if (fs::copy_file(item.source_path, dest, fs::copy_options::none, ec)) {
      // Records the name really written, including any "-N", so later items are compared with what
      // is on disk.
      used.insert(name);
      return dest;
    }
    // Only an occupied name is worth another try; any other error would repeat, so it ends this
    // item at once.
    if (ec != std::errc::file_exists) return std::unexpected("复制文件失败: " + os_error_text(ec));
  }
  return std::unexpected("复制文件失败: " + os_error_text(EEXIST));
}

void remove_empty_export_directory(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A default-constructed iterator is the end iterator, so inequality means the folder has an
  // entry. A folder that can't be read is left alone too.
  if (ec || it != fs::directory_iterator()) return;
  if (fs::remove(dir, ec) && !ec)
    logger::info("[批量导出] 已删除空导出目录: " + dir.string());
  else
    logger::warn(fmt::format("[批量导出] 删除空导出目录失败: {} - {}", dir.string(), os_error_text(ec)));
}

// Problems found before the first copy fail the command. Once copying starts, failures go into
// `failed_files` and the command itself succeeds, even when no file could be copied.
CommandResult export_tickets(const std::vector<std::string>& ticket_ids, const std::string& target_dir) {
  logger::info(fmt::format("[命令] 批量导出票据: count={}, dir={}", ticket_ids.size(), target_dir));
  if (ticket_ids.empty()) return std::unexpected(std::string("请先选择要导出的票据"));
  if (target_dir.empty()) return std::unexpected(std::string("导出目录不能为空"));
  // The plan is collected before the folder is created, so a selection without files leaves no
  // folder behind.
  auto items = ticket_exporter::collect_export_items(ticket_ids);
  if (!items) return std::unexpected(items.error());
  if (items->empty()) return std::unexpected(std::string("没有可导出的文件，请检查所选票据是否都有附件"));
  auto dir = create_export_directory(target_dir);
  if (!dir) return std::unexpected(dir.error());

  std::size_t success = 0;
  nlohmann::ordered_json failed = nlohmann::ordered_json::array();
  std::set<std::string> used;
  for (const auto& item : *items) {
    auto r = copy_export_file(item, *dir, used);
    if (r) {
      ++success;
    } else {
      nlohmann::ordered_json f = nlohmann::ordered_json::object();
      f["file_name"] = item.target_file_name;
      f["error"] = r.error();
      failed.push_back(std::move(f));
    }
  }
  logger::info(fmt::format("[命令] 批量导出完成: success={} failed={}", success, failed.size()));
  if (success == 0) remove_empty_export_directory(*dir);

  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["success_count"] = success;
  out["failed_files"] = std::move(failed);
  out["export_path"] = util::utf8::to_valid(dir->string());
  // Equals success_count plus the length of failed_files, since each item ends in exactly one of
  // them.
  out["planned_file_count"] = items->size();
  return out;
}

void select_export_directory_via_dialog(AppHandlePtr app, Responder respond, DialogWait wait) {
  logger::info("[命令] 选择导出目录");
  // Shared by the dialog callback and the polling task, so a late answer still has a live slot to
  // write to after the poll has timed out.
  auto slot = std::make_shared<FolderSlot>();
  FileDialogRequest request;
  request.title = "选择导出目录";
  const bool shown = app->pick_folder_dialog(std::move(request), [slot](std::optional<std::string> chosen) {
    std::lock_guard<std::mutex> g(slot->mutex);
    if (chosen)
      slot->state = std::move(*chosen);
    else
      slot->state = FolderSlot::Cancelled{};
  });
  // Without a window no dialog can ever answer: say so now rather than after
  // the full wait.
  if (!shown) {
    respond(std::unexpected(std::string("目录选择对话框超时")));
    return;
  }
  look_for_folder(std::move(slot), std::chrono::steady_clock::now(), wait, std::move(respond));
}

void register_ticket_export_commands(CommandRegistry& registry) {
  registry.add("export_tickets_command", [](const CommandCall& call) -> CommandResult {
    Args a(call.name, call.args);
    auto ids = a.required<std::vector<std::string>>("ticketIds");
    if (!ids) return std::unexpected(ids.error());
    auto dir = a.required<std::string>("targetDir");
    if (!dir) return std::unexpected(dir.error());
    return export_tickets(*ids, *dir);
  });
  // Registered as async because the answer comes from a later poll, after this handler has
  // returned.
  registry.add_async("select_export_directory", [](CommandCall call, Responder respond) {
    select_export_directory_via_dialog(call.app, std::move(respond));
  });
}

}  // namespace kvr::lib
