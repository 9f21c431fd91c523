// The manual import of local files (file dialog, pre-classification by name,
// the virtual archive run) and the scan date range commands.
#include "archive_pipeline/archive_run.h"
#include "archive_record_service/store_operation.h"
#include "archive_record_service/ticket_cascade.h"
#include "date_utils/strict_date.h"
#include "lib/args.h"
#include "lib/import_commands.h"
#include "lib/scan_log.h"
#include "lib/task_runtime.h"
#include "lib/ticket_commands.h"
#include "logger/logger.h"
#include "ticket_classifier/file_kind.h"
#include "ticket_store/replaced_tickets.h"
#include "util/clock.h"
#include "util/text.h"
#include "util/utf8.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <charconv>
#include <filesystem>
#include <mutex>
#include <set>
#include <variant>

namespace kvr::lib {

namespace ars = archive_record_service;
using ars::Connection;
using Json = nlohmann::ordered_json;

namespace {

// The placeholder sender of every virtual mail: marks manual imports.
constexpr std::string_view kManualImportSender = "manual-import@localhost";

// ---- File dialog -----------------------------------------------------------------

struct OpenDialogSlot {
  struct Cancelled {};
  std::mutex mutex;
  // The handler stores an empty pick as Cancelled, so a vector held here has at least one path.
  std::variant<std::monostate, Cancelled, std::vector<std::string>> state;
};

// Everything one wait needs, handed from each look to the next. Only the slot is shared with the
// dialog's handler; `start` stays fixed so that the limit covers the whole wait.
struct OpenDialogWait {
  std::shared_ptr<OpenDialogSlot> slot;
  std::chrono::steady_clock::time_point start;
  DialogWait wait;
  Responder respond;
};

// Turns paths into the entries the page shows. Unusable paths are dropped without an error, so the
// result can be shorter than the pick, and it is an empty array, just as after a cancel, when none
// remains.
Json picked_files(const std::vector<std::string>& paths) {
  Json out = Json::array();
  for (const auto& p : paths) {
    const std::filesystem::path path(p);
    const std::string name = path.filename().string();
    struct stat sb {};
    // Skips a path that can't be examined, such as a file removed since it was picked. stat
    // follows symbolic links, so the size is that of the target.
    if (::stat(p.c_str(), &sb) != 0) continue;
    // A path ending in a slash has an empty filename. Names that aren't valid UTF-8 are skipped
    // because nlohmann's JSON output throws on such strings by default.
    if (name.empty() || !util::utf8::is_valid(name)) continue;
    Json f;
    f["path"] = util::utf8::to_valid(p);
    f["filename"] = name;
    f["size"] = static_cast<std::uint64_t>(sb.st_size);
    out.push_back(std::move(f));
  }
  logger::info(fmt::format("[手工导入] 用户选择了 {} 个文件", out.size()));
  return out;
}

// One look at the slot: it responds and ends the wait, or schedules the next look and passes on
// the only reference to the wait state.
void look_at_open_slot(std::shared_ptr<OpenDialogWait> w) {
  std::variant<std::monostate, OpenDialogSlot::Cancelled, std::vector<std::string>> answer;
  {
    // The dialog's handler holds the lock only for a store: never wait for it.
    std::unique_lock<std::mutex> lock(w->slot->mutex, std::try_to_lock);
    // If the handler holds the lock, `answer` stays monostate and the pick is found on the next
    // look. Copying it lets the slow part, picked_files with its file system calls, run without
    // the lock.
    if (lock.owns_lock()) answer = w->slot->state;
  }
  if (std::holds_alternative<OpenDialogSlot::Cancelled>(answer)) {
    logger::info("[手工导入] 用户取消了文件选择");
    // Cancelling yields an empty list, not an error, so the caller can treat it as nothing picked.
    w->respond(Json::array());
    return;
  }
  if (auto* paths = std::get_if<std::vector<std::string>>(&answer)) {
    w->respond(picked_files(*paths));
    return;
  }
  // Comes after the answer checks, so a pick that is already stored wins even when the limit has
  // passed.
  if (std::chrono::steady_clock::now() - w->start > w->wait.limit) {
    w->respond(std::unexpected(std::string("文件选择对话框超时")));
    return;
  }
  // Read before the call because the lambda moves `w`. Argument evaluation order is not fixed, so
  // using `w->wait.poll` inside the call could dereference an emptied pointer.
  const auto poll = w->wait.poll;
  TaskRuntime::shared().run_after(poll, [w = std::move(w)]() mutable { look_at_open_slot(std::move(w)); });
}

// ---- Pre-classification -------------------------------------------------------------

float folio_confidence(const std::string& lowered) {
  // Groups run from strongest to weakest and the first hit decides: a name with both "希尔顿" and
  // "水单" gets 0.95, not 0.85. The name must already be lower case, or "Folio" would be missed.
  for (std::string_view k : {"水单", "folio"})
    if (lowered.find(k) != std::string::npos) return 0.95f;
  for (std::string_view k : {"账单", "消费", "明细", "结算"})
    if (lowered.find(k) != std::string::npos) return 0.9f;
  for (std::string_view k : {"希尔顿", "欢朋", "万豪", "洲际", "如家", "汉庭", "七天", "7天", "桔子", "全季", "亚朵",
                             "智选假日", "假日酒店", "维也纳"})
    if (lowered.find(k) != std::string::npos) return 0.85f;
  // The name was classified as a hotel folio but holds none of the words above, hence the lowest
  // score of this group.
  return 0.75f;
}

// The JSON number of a single-precision value: its shortest decimal text.
Json float_json(float v) {
  // Widening 0.95f directly to double would print as about 0.94999998. Writing the shortest text
  // "0.95" and reading it back as a double gives the page 0.95.
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  // The plain widened value remains as the fallback if the text can't be produced.
  double d = v;
  if (ec == std::errc()) std::from_chars(buf, end, d);
  return Json(d);
}

Json to_json(const ClassifiedFile& f) {
  Json j;
  j["path"] = f.path;
  j["filename"] = f.filename;
  j["size"] = f.size;
  j["ticket_type"] = f.ticket_type;
  j["confidence"] = float_json(f.confidence);
  j["is_ticket"] = f.is_ticket;
  return j;
}

// Works on file names alone and stores nothing. Files that aren't recognised stay in the result
// with `is_ticket` false, so the output has one entry per input, in the same order.
CommandResult preclassify_files(const CommandCall& call) {
  auto files = Args(call.name, call.args).required<std::vector<SelectedFile>>("files");
  if (!files) return std::unexpected(files.error());
  // Too many files refuse the whole batch; the list is not cut to the limit. start_virtual_archive
  // checks the same limit again, since it takes its own list from the caller.
  if (files->size() > kMaxImportFiles)
    return std::unexpected(fmt::format("单次手工导入最多 {} 个文件，当前 {} 个，请减少后重试", kMaxImportFiles,
                                       files->size()));
  logger::info(fmt::format("[手工导入] 开始对 {} 个文件进行预分类", files->size()));
  Json out = Json::array();
  std::size_t tickets = 0;
  for (const auto& f : *files) {
    ClassifiedFile c = preclassify_file(f);
    logger::info(fmt::format("[手工导入] 文件分类: {} -> {}", c.filename, c.ticket_type));
    if (c.is_ticket) ++tickets;
    out.push_back(to_json(c));
  }
  logger::info(fmt::format("[手工导入] 预分类完成，票据文件: {} / 总文件: {}", tickets, files->size()));
  return out;
}

// ---- Manual import run ------------------------------------------------------------------

struct VirtualArchiveOptions {
  std::vector<ClassifiedFile> files;
  // Tickets this import replaces, deleted after a successful run. Absent and empty both mean a
  // plain import that deletes nothing.
  std::optional<std::vector<std::string>> original_ticket_ids;
};

constexpr auto json_record(std::type_identity<VirtualArchiveOptions>) {
  using namespace kvr::util::json;
  return record<VirtualArchiveOptions>("VirtualArchiveOptions", field("files", &VirtualArchiveOptions::files),
                                       field("originalTicketIds", &VirtualArchiveOptions::original_ticket_ids));
}

// How many live tickets the run stored from the given virtual mails.
Result<std::int64_t> stored_import_tickets(Connection& conn, const std::vector<VirtualEmail>& mails) {
  // Matching on `email_uid` limits the count to this run, because each virtual mail got a new id
  // in build_virtual_archive_options. Tickets from earlier imports of the same file don't count.
  std::int64_t n = 0;
  for (const auto& m : mails) {
    auto c = conn.query_int64(
        "SELECT COUNT(*) FROM archive_tickets t JOIN archive_emails e ON t.email_record_id = e.email_record_id "
        "WHERE e.email_uid = ?1 AND t.deleted_at IS NULL",
        m.email_uid);
    if (!c) return std::unexpected(c.error());
    n += c->value_or(0);
  }
  return n;
}

// The replaced tickets, each with the full ticket cascade in a savepoint of
// its own (autocommit around it), once the run has stored their replacements.
CommandResult delete_replaced_tickets(const std::vector<std::string>& ids, const std::vector<VirtualEmail>& mails) {
  logger::info(fmt::format("[手工导入] 归档成功，开始删除原始票据: count={}", ids.size()));
  auto done = ars::run_with_direct_lock([&](Connection& conn) -> Result<void> {
    auto stored = stored_import_tickets(conn, mails);
    // A run can report success without having stored a ticket. Deleting then would lose the
    // originals with nothing in their place, so a zero count, or a count that failed, keeps them
    // all. One stored ticket is enough to go on, whatever the number of originals.
    if (!stored || *stored == 0) {
      logger::warn(fmt::format("[手工导入] 导入未保存新票据，保留原始票据: count={}", ids.size()));
      return {};
    }
    // Each deletion stands alone: a failure is logged and the loop continues. The command still
    // succeeds, so only the log tells which originals remain.
    for (const auto& id : ids) {
      auto r = ars::cascade_delete_ticket_in_savepoint(conn, id);
      if (r)
        logger::info("[手工导入] 原始票据已删除: ticket_id=" + id);
      else
        logger::warn(fmt::format("[手工导入] 删除原始票据失败: ticket_id={}, error={}", id, r.error()));
    }
    logger::info("[手工导入] 原始票据删除完成");
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return Json(nullptr);
}

// Validates the input, builds virtual mails from the files, runs the normal archive task on them,
// and deletes replaced tickets last. Each early return comes before that deletion, so a failed
// import leaves the originals in place.
CommandResult start_virtual_archive(const CommandCall& call) {
  auto options = Args(call.name, call.args).required<VirtualArchiveOptions>("options");
  if (!options) return std::unexpected(options.error());
  const auto& files = options->files;
  logger::info(fmt::format("[手工导入] 开始虚拟归档任务，文件数: {}", files.size()));
  if (files.empty()) return std::unexpected(std::string("没有选择要归档的文件"));
  if (files.size() > kMaxImportFiles)
    return std::unexpected(
        fmt::format("单次手工导入最多 {} 个文件，当前 {} 个，请分批导入", kMaxImportFiles, files.size()));
  emit_scan_log(call.app, "开始手工导入归档任务...", "info", std::nullopt, std::nullopt, 0, std::nullopt);
  // One timestamp is taken here for the whole batch, so all its mails share the same received
  // time.
  ArchiveTaskOptions run = build_virtual_archive_options(files, util::Clock::local_now());
  // A reference into `run`, not a copy; it is read again after the archive task, so `run` must
  // stay alive and keep its mails. The builder always sets this optional, which makes the
  // dereference valid.
  const auto& mails = *run.predefined_emails;
  logger::info(fmt::format("[手工导入] 构建归档选项完成，预定义邮件数: {}, 文件映射数: {}", mails.size(),
                           run.file_path_map ? run.file_path_map->size() : 0));
  emit_scan_log(call.app, "准备归档数据...", "info", std::nullopt, std::nullopt, 10, std::nullopt);

  const std::vector<std::string> replaced = options->original_ticket_ids.value_or(std::vector<std::string>{});
  // While the run saves, the flight store may hand a replaced flight's
  // ticket number to its replacement.
  ticket_store::ReplacedTicketsScope replacing(replaced);
  auto results = archive_pipeline::run_archive_task(call.app, run);
  // Failure comes in two layers: the task itself may return an error, or it may finish with a
  // result whose `success` is false. Both must be checked before anything is deleted.
  if (!results) return std::unexpected(results.error());
  // No result means no confirmed import, so the command ends quietly and the originals stay.
  if (results->empty()) return Json(nullptr);
  const ArchiveServerResult& first = results->front();
  if (!first.success) {
    logger::error("[手工导入] 虚拟归档失败: " + first.error_message.value_or("未知错误"));
    return std::unexpected(first.error_message.value_or("归档失败"));
  }
  logger::info(fmt::format("[手工导入] 虚拟归档完成: server={}, ticket_count={}", first.server_name,
                           first.ticket_email_count));
  if (replaced.empty()) return Json(nullptr);
  return delete_replaced_tickets(replaced, mails);
}

// ---- Scan date range -------------------------------------------------------------------

std::string ymd_text(std::chrono::year_month_day d) {
  // Zero padding gives the fixed YYYY-MM-DD form, in which text order equals date order.
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                     static_cast<unsigned>(d.day()));
}

// All three keys are present in either case; the dates are null when no range is available.
Json scan_range(bool available, const std::string& start = {}, const std::string& end = {}) {
  Json j;
  j["available"] = available;
  j["startDate"] = available ? Json(start) : Json(nullptr);
  j["endDate"] = available ? Json(end) : Json(nullptr);
  return j;
}

// Proposes the day after the latest completed scan through today. With a last end date of
// 2024-05-10 and today 2024-05-20, the range is 2024-05-11 to 2024-05-20.
CommandResult get_auto_scan_date_range(const CommandCall&) {
  logger::info("[命令] 获取自动扫描日期范围");
  // Runs whose details are all the manual-import server are imports, not mail
  // scans: they leave the proposed range alone.
  auto last = ars::run_store_operation("查询归档记录失败: ", [](Connection& conn) {
    // A run counts if it has no details at all or at least one detail from another server, so a
    // mixed run still moves the range. The newest date is picked by text order.
    return conn.query_text(
        "SELECT r.email_end_date FROM archive_records r WHERE r.status = 'completed' AND r.deleted_at IS NULL "
        "AND r.email_end_date IS NOT NULL AND (NOT EXISTS (SELECT 1 FROM archive_details d "
        "WHERE d.archive_id = r.archive_id) OR EXISTS (SELECT 1 FROM archive_details d "
        "WHERE d.archive_id = r.archive_id AND d.server_name <> ?1)) ORDER BY r.email_end_date DESC LIMIT 1",
        "手工导入");
  });
  if (!last) return std::unexpected(last.error());
  const std::string today_text = util::Clock::local_today();
  auto today = date_utils::parse_strict_ymd(today_text);
  // `last` has two layers: the error was handled above, and an empty optional here means there is
  // no earlier scan to continue from.
  if (!*last || !today) return scan_range(false);
  const std::chrono::sys_days today_days(*today);
  if (auto end = date_utils::parse_strict_ymd(util::text::trim(**last))) {
    const std::chrono::sys_days start = std::chrono::sys_days(*end) + std::chrono::days(1);
    // When the last scan ended today, the next start would be tomorrow, so there is nothing left
    // to propose.
    if (start > today_days) return scan_range(false);
    return scan_range(true, ymd_text(start), today_text);
  }
  // A stored end date that can't be parsed doesn't block scanning: the range falls back to the
  // last 30 days, for example 2024-05-01 to 2024-05-31.
  return scan_range(true, ymd_text(today_days - std::chrono::days(30)), today_text);
}

CommandResult check_archive_emails_in_range(const CommandCall& call) {
  Args args(call.name, call.args);
  auto start = args.required<std::string>("startDate");
  if (!start) return std::unexpected(start.error());
  auto end = args.required<std::string>("endDate");
  if (!end) return std::unexpected(end.error());
  // Both bounds are inclusive and go into the query exactly as the caller sent them, with no date
  // parsing here.
  auto n = ars::run_store_operation("查询日期范围内邮件数量失败: ", [&](Connection& conn) {
    return conn.query_int64("SELECT COUNT(*) FROM archive_emails WHERE received_time >= ?1 AND received_time <= ?2 "
                            "AND deleted_at IS NULL",
                            *start, *end);
  });
  if (!n) return std::unexpected(n.error());
  return Json(n->value_or(0) > 0);
}

}  // namespace

// Classifies by file name only; the file is never opened. The result starts as a recognised ticket
// with confidence 0.9, and the branches below adjust it for unrecognised names and hotel folios.
ClassifiedFile preclassify_file(const SelectedFile& file) {
  namespace tc = ticket_classifier;
  const tc::TicketFileKind kind = tc::classify_ticket_type_by_filename(file.filename);
  ClassifiedFile c{file.path, file.filename, file.size, std::string(tc::ticket_type_code_of_kind(kind)), 0.9f, true};
  // Relies on the order of the enum: values from kUnrecognisedKind upwards are not tickets. A new
  // ticket kind has to be placed before it, or its files would be reported as "other".
  if (kind >= tc::kUnrecognisedKind) {
    c.ticket_type = "other";
    c.confidence = 0.5f;
    c.is_ticket = false;
  } else if (kind == tc::kHotelFolioKind) {
    c.confidence = folio_confidence(util::text::to_lower(file.filename));
  }
  return c;
}

// Wraps each file in a mail of its own, so that local files can pass through the archive task
// built for mail. Mails and path map belong together: an attachment name is the key under which
// the map holds the real path.
ArchiveTaskOptions build_virtual_archive_options(const std::vector<ClassifiedFile>& files,
                                                 const std::string& received_time) {
  ArchiveTaskOptions o;
  o.time_range = "custom";
  o.download_attachments = true;
  o.skip_archived = true;
  std::vector<VirtualEmail> mails;
  nlohmann::json path_map = nlohmann::json::object();
  for (const auto& f : files) {
    VirtualEmail m;
    // A new id per file makes the mail unique. The same id later tells stored_import_tickets which
    // tickets came from this run.
    m.email_uid = ars::new_record_id();
    // Each file gets a key of its own, so two files of one name both import:
    // the name itself when free, else the file's path (whose last component
    // is still the name), else the mail's id before the name.
    std::string key = f.filename;
    // For "/a/x.pdf", "/b/x.pdf" and "/b/x.pdf" again, the keys are "x.pdf", "/b/x.pdf" and the
    // third mail's id followed by "/x.pdf".
    if (path_map.contains(key)) key = f.path;
    if (path_map.contains(key)) key = m.email_uid + "/" + f.filename;
    path_map[key] = f.path;
    m.subject = f.filename;
    m.sender_name = "用户导入";
    m.sender_address = std::string(kManualImportSender);
    m.received_time = received_time;
    m.ticket_type = f.ticket_type;
    // Must be the map key and not the plain filename, or a second file of the same name would
    // resolve to the first one's path.
    m.attachment_names = {key};
    m.source = "manual_import";
    mails.push_back(std::move(m));
  }
  o.predefined_emails = std::move(mails);
  o.file_path_map = std::move(path_map);
  return o;
}

void select_import_files_via_dialog(AppHandlePtr app, Responder respond, DialogWait wait) {
  logger::info("[手工导入] 打开文件选择对话框");
  auto slot = std::make_shared<OpenDialogSlot>();
  FileDialogRequest request;
  request.multiple = true;
  request.filters = {{"PDF文件", {"pdf"}}, {"图片文件", {"jpg", "jpeg", "png", "gif"}}, {"所有文件", {"*"}}};
  // A request the shell does not take can never be answered: it ends with
  // the timeout text at once instead of after the full wait.
  const bool taken = app->open_file_dialog(std::move(request), [slot](std::optional<std::vector<std::string>> picked) {
    std::lock_guard<std::mutex> g(slot->mutex);
    // An empty selection is stored as a cancel, so the poll has one case for "nothing chosen".
    if (picked && !picked->empty())
      slot->state = std::move(*picked);
    else
      slot->state = OpenDialogSlot::Cancelled{};
  });
  if (!taken) {
    respond(std::unexpected(std::string("文件选择对话框超时")));
    return;
  }
  // The clock starts once the request has been taken. Moving the slot is fine because the handler
  // captured its own shared pointer.
  auto w = std::make_shared<OpenDialogWait>(
      OpenDialogWait{std::move(slot), std::chrono::steady_clock::now(), wait, std::move(respond)});
  look_at_open_slot(std::move(w));
}

// Only the file dialog is async, as its answer arrives from a later poll. The other handlers run
// to the end and return their result directly.
void register_ticket_import_commands(CommandRegistry& r) {
  r.add_async("select_import_files",
              [](CommandCall call, Responder respond) { select_import_files_via_dialog(call.app, std::move(respond)); });
  r.add("preclassify_files", preclassify_files);
  r.add("start_virtual_archive", start_virtual_archive);
  r.add("get_auto_scan_date_range", get_auto_scan_date_range);
  r.add("check_archive_emails_in_range", check_archive_emails_in_range);
}

}  // namespace kvr::lib
