#include "archive_record_service/archive_tickets.h"

#include "archive_record_service/mail_ticket_files.h"
#include "archive_record_service/row_fields.h"
#include "archive_record_service/ticket_cascade.h"
#include "db/connection.h"
#include "db/rows.h"

namespace kvr::archive_record_service {

RowResult<ArchiveTicket> map_archive_ticket_row(const util::sqlite::Statement& st) {
  ArchiveTicket t;
  FieldReader f(st);
  f.text(t.ticket_record_id, "ticket_record_id");
  f.text(t.email_record_id, "email_record_id");
  f.text(t.ticket_name, "ticket_name");
  f.text(t.ticket_type, "ticket_type");
  f.i32(t.attachment_index, "attachment_index");
  f.text(t.attachment_type, "attachment_type");
  f.text(t.local_path, "local_path");
  f.text(t.cloud_path, "cloud_path");
  f.text(t.ocr_status, "ocr_status");
  f.text(t.ocr_error_message, "ocr_error_message");
  f.text(t.ocr_content, "ocr_content");
  f.flag(t.is_manually_edited, "is_manually_edited");
  f.text(t.deleted_at, "deleted_at");
  f.text(t.created_at, "created_at");
  return f.done(std::move(t));
}

RowResult<ArchiveTicketWithEmail> map_archive_ticket_with_email_row(const util::sqlite::Statement& st) {
  auto t = map_archive_ticket_row(st);
  if (!t) return std::unexpected(t.error());
  ArchiveTicketWithEmail r{std::move(*t), {}, {}, {}};
  FieldReader f(st);
  f.text(r.email_subject, "email_subject");
  f.text(r.sender_name, "sender_name");
  f.text(r.received_time, "received_time");
  return f.done(std::move(r));
}

RowResult<std::vector<ArchiveTicket>> get_archive_ticket_by_record_id(Connection& conn,
                                                                      std::string_view ticket_record_id) {
  auto st = conn.prepare("SELECT * FROM archive_tickets WHERE ticket_record_id = ?1 AND deleted_at IS NULL");
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind(1, ticket_record_id); !b) return std::unexpected(b.error());
  std::vector<ArchiveTicket> out;
  for (;;) {
    auto has = st->step();
    if (!has) return std::unexpected(has.error());
    if (!*has) break;
    auto t = map_archive_ticket_row(*st);
    if (!t) return std::unexpected(t.error());
    out.push_back(std::move(*t));
  }
  return out;
}

RowResult<std::optional<ArchiveTicket>> find_archive_ticket_by_local_path(Connection& conn,
                                                                          std::string_view local_path) {
  // Led by the path index; `+deleted_at` keeps the planner off the index of
  // live tickets by creation time, whose walk it took before (every live
  // ticket read per save). The rowid term names the order that walk gave to
  // tickets created in the same second.
  return first_mapped_row(conn,
                          "SELECT * FROM archive_tickets WHERE local_path = ?1 AND +deleted_at IS NULL "
                          "ORDER BY created_at DESC, rowid DESC LIMIT 1",
                          map_archive_ticket_row, local_path);
}

RowResult<std::optional<ArchiveTicket>> find_archive_ticket_by_attachment_file_name(Connection& conn,
                                                                                    std::string_view email_record_id,
                                                                                    std::string_view file_name) {
  // The file name comes from the mail: it is compared as a literal suffix
  // (ASCII case ignored, as before), never used as a LIKE pattern, so '%' or
  // '_' in a name cannot select another ticket of the mail.
  // Led by the mail's index, as the path lookup above is by its own.
  return first_mapped_row(conn,
                          "SELECT * FROM archive_tickets WHERE email_record_id = ?1 AND +deleted_at IS NULL AND ("
                          "local_path = ?2 OR (length(local_path) > length(?2) "
                          "AND lower(substr(local_path, -length(?2))) = lower(?2) "
                          "AND substr(local_path, -length(?2) - 1, 1) IN ('/', '\\'))) "
                          "ORDER BY created_at ASC, rowid ASC LIMIT 1",
                          map_archive_ticket_row, email_record_id, file_name);
}

RowResult<std::optional<ArchiveTicket>> find_archive_ticket_by_email_and_name(Connection& conn,
                                                                              std::string_view email_record_id,
                                                                              std::string_view ticket_name) {
  return first_mapped_row(conn,
                          "SELECT * FROM archive_tickets WHERE email_record_id = ?1 AND ticket_name = ?2 "
                          "AND (attachment_index = ?3 OR (attachment_index IS NULL AND ?3 IS NULL)) "
                          "AND deleted_at IS NULL",
                          map_archive_ticket_row, email_record_id, ticket_name, std::nullopt);
}

RowResult<std::string> insert_archive_ticket(Connection& conn, const ArchiveTicket& t) {
  std::string id = new_record_id();
  auto r = conn.execute(
      "INSERT INTO archive_tickets (ticket_record_id, email_record_id, ticket_name, ticket_type, attachment_index, "
      "attachment_type, local_path, cloud_path, ocr_status, ocr_error_message, ocr_content) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
      id, t.email_record_id, t.ticket_name, t.ticket_type, t.attachment_index, t.attachment_type, t.local_path,
      t.cloud_path, t.ocr_status, t.ocr_error_message, t.ocr_content);
  if (!r) return std::unexpected(r.error());
  return id;
}

std::optional<std::string> path_file_name(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      parts.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  // A leading drive ("C:") is a prefix, not a name.
  if (!parts.empty() && parts.front().size() >= 2 && parts.front()[1] == ':' &&
      ((parts.front()[0] >= 'A' && parts.front()[0] <= 'Z') || (parts.front()[0] >= 'a' && parts.front()[0] <= 'z')))
    parts.front().remove_prefix(2);
  while (!parts.empty() && (parts.back().empty() || parts.back() == ".")) parts.pop_back();
  if (parts.empty() || parts.back() == "..") return std::nullopt;
  return std::string(parts.back());
}

StoreResult<std::optional<std::string>> save_archive_ticket(const std::string& email_record_id,
                                                            const std::string& ticket_name,
                                                            const std::string& ticket_type,
                                                            const std::string& local_path, FileRules rules,
                                                            bool type_told, const TicketFileKeys& keys,
                                                            std::string* kept_type) {
  // The lookups and the write are one transaction, taken for writing from
  // the start: a save cannot be undone by another that interleaves with it
  // (two saves of one new file would both insert), and a writer in another
  // process is waited for at BEGIN instead of failing the save half-way.
  // A failure carries the message of the step that failed.
  static constexpr std::string_view kByPath = "按文件路径查询已有票据记录失败: ";
  static constexpr std::string_view kByFileName = "按附件文件名查询已有票据记录失败: ";
  static constexpr std::string_view kByName = "查询已有票据记录失败: ";
  static constexpr std::string_view kUpdate = "更新票据明细失败: ";
  static constexpr std::string_view kDeleted = "查询已删除票据记录失败: ";
  static constexpr std::string_view kInsert = "创建票据明细失败: ";
  std::string_view step = local_path.empty() ? kByName : kByPath;
  return run_store_steps_for_writing(&step, [&](Connection& conn) -> RowResult<std::optional<std::string>> {
    std::optional<ArchiveTicket> found;
    bool keep_found_type = false;  // found by its file: it keeps its own type
    if (!local_path.empty()) {
      auto by_path = find_archive_ticket_by_local_path(conn, local_path);
      if (!by_path) return std::unexpected(by_path.error());
      found = std::move(*by_path);
      if (!found) {
        if (auto name = path_file_name(local_path)) {
          step = kByFileName;
          auto by_name = find_archive_ticket_by_attachment_file_name(conn, email_record_id, *name);
          if (!by_name) return std::unexpected(by_name.error());
          found = std::move(*by_name);
        }
      }
      keep_found_type = found.has_value();
    }
    if (!found) {
      step = kByName;
      auto by_ticket_name = find_archive_ticket_by_email_and_name(conn, email_record_id, ticket_name);
      if (!by_ticket_name) return std::unexpected(by_ticket_name.error());
      found = std::move(*by_ticket_name);
    }

    if (found) {
      if (auto k = keep_ticket_file_keys(conn, found->ticket_record_id, keys); !k) return std::unexpected(k.error());
      if (found->is_manually_edited) {
        if (kept_type) *kept_type = found->ticket_type;
        return found->ticket_record_id;
      }
      step = kUpdate;
      const std::string& type = keep_found_type && !type_told ? found->ticket_type : ticket_type;
      if (kept_type) *kept_type = type;
      // A typed row read from a file of another kind is not its own: it goes
      // with the type, its stays and ride trips with it (a hotel invoice's
      // row beside a folio, a folio's row and its stay beside an invoice).
      if (type_told && type != found->ticket_type)
        if (auto gone = drop_row_of_former_type(conn, found->ticket_record_id, found->ticket_type, type); !gone)
          return std::unexpected(gone.error());
      auto updated = conn.execute(
          "UPDATE archive_tickets SET ticket_type = ?1, attachment_type = ?2, local_path = ?3, cloud_path = ?4, "
          "ocr_status = ?5, ocr_error_message = ?6, ocr_content = ?7, updated_at = CURRENT_TIMESTAMP "
          "WHERE ticket_record_id = ?8",
          type, "pdf", local_path, std::nullopt, "pending", std::nullopt, std::nullopt, found->ticket_record_id);
      if (!updated) return std::unexpected(updated.error());
      return found->ticket_record_id;
    }

    // What the user deleted stays deleted: the mail's deleted ticket of the
    // file (by path, name, bytes or invoice) stands for it, and no new row
    // takes its place. A file that cannot be told from a deleted ticket
    // whose file is unreadable is not added either: the save fails, and its
    // mail is fetched again.
    step = kDeleted;
    auto deleted = ticket_of_mail_file(conn, email_record_id, local_path, ticket_name, ticket_type,
                                       TicketsCompared::DeletedOnly, rules);
    if (!deleted) return std::unexpected(deleted.error());
    if (deleted->verdict == FileTicket::Deleted) return std::nullopt;
    if (deleted->verdict == FileTicket::Undecided)
      return std::unexpected("已删除票据的文件无法读取，无法核对是否为同一张发票: " + deleted->local_path);

    step = kInsert;
    ArchiveTicket t;
    t.email_record_id = email_record_id;
    t.ticket_name = ticket_name;
    t.ticket_type = ticket_type;
    t.attachment_type = "pdf";
    t.local_path = local_path;
    t.ocr_status = "pending";
    auto inserted = insert_archive_ticket(conn, t);
    if (!inserted) return std::unexpected(inserted.error());
    if (kept_type) *kept_type = ticket_type;
    if (auto k = keep_ticket_file_keys(conn, *inserted, keys); !k) return std::unexpected(k.error());
    return std::optional<std::string>(std::move(*inserted));
  });
}

StoreResult<void> update_archive_ticket_ocr(const std::string& ticket_record_id, const std::string& ocr_status,
                                            const OptText& ocr_content, const OptText& ocr_error_message) {
  return run_store_operation("更新票据OCR结果失败: ", [&](Connection& conn) {
    return conn.execute(
        "UPDATE archive_tickets SET ocr_status = ?1, ocr_content = ?2, ocr_error_message = ?3 "
        "WHERE ticket_record_id = ?4",
        ocr_status, ocr_content, ocr_error_message, ticket_record_id);
  });
}

StoreResult<std::vector<ArchiveTicket>> fetch_archive_ticket_by_record_id(const std::string& ticket_record_id) {
  return run_store_operation("查询票据信息失败: ",
                             [&](Connection& conn) { return get_archive_ticket_by_record_id(conn, ticket_record_id); });
}

nlohmann::ordered_json to_json(const ArchiveTicket& t) {
  nlohmann::ordered_json j;
  j["ticketRecordId"] = t.ticket_record_id;
  j["emailRecordId"] = t.email_record_id;
  j["ticketName"] = t.ticket_name;
  j["ticketType"] = t.ticket_type;
  j["attachmentIndex"] = opt_json(t.attachment_index);
  j["attachmentType"] = opt_json(t.attachment_type);
  j["localPath"] = opt_json(t.local_path);
  j["cloudPath"] = opt_json(t.cloud_path);
  j["ocrStatus"] = t.ocr_status;
  j["ocrErrorMessage"] = opt_json(t.ocr_error_message);
  j["ocrContent"] = opt_json(t.ocr_content);
  j["isManuallyEdited"] = t.is_manually_edited;
  j["deletedAt"] = opt_json(t.deleted_at);
  j["createdAt"] = opt_json(t.created_at);
  return j;
}

bool mail_ticket_read(const std::string& email_record_id, const std::string& local_path) {
  if (!db::database_manager()) return false;
  auto r = run_store_operation("", [&](Connection& conn) -> std::expected<bool, std::string> {
    auto n = conn.query_int64(
        "SELECT COUNT(*) FROM archive_tickets WHERE local_path = ?1 AND email_record_id = ?2 "
        "AND deleted_at IS NULL AND ocr_status = 'success'",
        local_path, email_record_id);
    if (!n) return std::unexpected(n.error());
    return n->value_or(0) > 0;
  });
  return r && *r;
}

attachment_downloader::FileKeeper ticket_file_keeper(const std::string& local_path, const std::string& server_id,
                                                     const std::string& email_uid) {
  using attachment_downloader::FileKeeper;
  if (!db::database_manager()) return FileKeeper::OtherMail;
  auto r = run_store_operation("", [&](Connection& conn) -> std::expected<FileKeeper, std::string> {
    auto st = conn.prepare(
        "SELECT e.server_id, e.email_uid FROM archive_tickets t LEFT JOIN archive_emails e "
        "ON e.email_record_id = t.email_record_id AND e.deleted_at IS NULL "
        "WHERE t.local_path = ?1 AND +t.deleted_at IS NULL");
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind(1, local_path); !b) return std::unexpected(b.error());
    FileKeeper keeper = FileKeeper::Nobody;
    while (true) {
      auto row = st->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      auto server = db::read_optional_text(*st, 0);
      auto uid = db::read_optional_text(*st, 1);
      if (!server || !uid) return std::unexpected(std::string("row"));
      if (*server != server_id || *uid != email_uid) return FileKeeper::OtherMail;
      keeper = FileKeeper::ThisMail;
    }
    return keeper;
  });
  return r ? *r : FileKeeper::OtherMail;
}

}  // namespace kvr::archive_record_service
