/*
 * Keeps the rows of archived mails and moves their ticket files in step with the paths stored in
 * the database. Saving inserts first and falls back to updating the live row of the same server
 * and uid. Files are renamed by adding a second hard link, rewriting the stored paths in a store
 * operation, and then removing the name that the outcome made superfluous. A path in the database
 * therefore has a file behind it whether the write succeeds or fails. Completeness marks, content
 * digests and identities serve later runs that meet the same mail again.
 */
#include "archive_record_service/archive_emails.h"

#include "archive_record_service/row_fields.h"
#include "db/rows.h"
#include "lib/os_error.h"
#include "lib/stored_paths.h"
#include "util/clock.h"

#include <fmt/format.h>

#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

namespace kvr::archive_record_service {

// Builds the record of a scanned mail and saves it in an operation of its own. The classify time
// is left absent, and an existing row for the same mail is updated rather than doubled.
StoreResult<SavedEmail> upsert_archive_email(std::string detail_id, std::string server_id, std::string email_uid,
                                             std::string email_subject, OptText sender_name, std::string sender_address,
                                             std::string received_time, OptText ticket_type,
                                             std::int32_t attachment_count) {
  // Fails before the record is built when there is no database to write to.
  if (!db::database_manager()) return std::unexpected(std::string(kDatabaseNotInitialized));
  ArchiveEmail e;
  e.detail_id = std::move(detail_id);
  e.server_id = std::move(server_id);
  e.email_uid = std::move(email_uid);
  e.email_subject = std::move(email_subject);
  e.sender_name = std::move(sender_name);
  e.sender_address = std::move(sender_address);
  e.received_time = std::move(received_time);
  e.ticket_type = std::move(ticket_type);
  e.attachment_count = attachment_count;
  e.downloaded_attachment_count = 0;
  e.scan_time = util::Clock::local_now();
  e.source = "email";
  // A mail without a ticket type is complete at once; one typed 酒店发票, for example, starts
  // incomplete and waits for mark_archive_emails_completeness.
  e.is_complete = !e.ticket_type.has_value();
  return run_store_operation("保存邮件明细失败: ", [&](Connection& conn) { return save_archive_email_row(conn, e); });
}

// Runs on the caller's connection, so it can belong to a larger operation. The flag in the answer
// is true for a new row and false for an updated one, and the id is then the existing row's;
// callers must use that id for whatever they attach to the mail.
RowResult<SavedEmail> save_archive_email_row(Connection& conn, const ArchiveEmail& e) {
  std::string id = new_record_id();
  auto inserted = conn.execute(
      "INSERT INTO archive_emails (email_record_id, detail_id, server_id, email_uid, email_subject, sender_name, "
      "sender_address, received_time, ticket_type, attachment_count, downloaded_attachment_count, scan_time, "
      "classify_time, source, is_complete) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)",
      id, e.detail_id, e.server_id, e.email_uid, e.email_subject, e.sender_name, e.sender_address, e.received_time,
      e.ticket_type, e.attachment_count, e.downloaded_attachment_count, e.scan_time, e.classify_time, e.source,
      e.is_complete ? 1 : 0);
  if (inserted) return SavedEmail{id, true};
  // The low byte is the primary SQLite code, so extended codes match as well:
  // SQLITE_CONSTRAINT_UNIQUE is 2067, and 2067 & 0xff is 19, SQLITE_CONSTRAINT. It is read
  // straight after the failed insert, before another call on the connection can change it. Other
  // errors are answered as they are.
  if ((sqlite3_errcode(conn.raw()) & 0xff) != SQLITE_CONSTRAINT) return std::unexpected(inserted.error());

  // Most often the live row of the same mail holds the (server, uid) key.
  auto st = conn.prepare("SELECT * FROM archive_emails WHERE server_id = ?1 AND email_uid = ?2 AND deleted_at IS NULL");
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_all(e.server_id, e.email_uid); !b) return std::unexpected(b.error());
  auto has = st->step();
  if (!has) return std::unexpected(has.error());
  // The constraint was not caused by a live row of this mail, so there is nothing to update and
  // the save fails.
  if (!*has) return plain_failure("唯一约束冲突但无法找到已有记录");
  auto existing = map_archive_email_row(*st);
  if (!existing) return std::unexpected(existing.error());
  // Copied out of the mapped row, because the statement is released next.
  std::string existing_id = existing->email_record_id.value_or(std::string());
  // Ends the SELECT before the update, so no open read remains on the table being written.
  st = {};

  // Completeness is only raised here: stored 1 with a new 0 stays 1, stored 0 with a new 1 becomes
  // 1. The downloaded count is left out, so the 0 of a fresh record does not erase progress. The
  // ticket type is overwritten even by an absent one.
  auto updated = conn.execute(
      "UPDATE archive_emails SET detail_id = ?1, email_subject = ?2, sender_name = ?3, sender_address = ?4, "
      "received_time = ?5, ticket_type = ?6, attachment_count = ?7, scan_time = ?8, classify_time = ?9, "
      "source = ?10, is_complete = CASE WHEN ?12 THEN 1 ELSE is_complete END, updated_at = CURRENT_TIMESTAMP "
      "WHERE email_record_id = ?11",
      e.detail_id, e.email_subject, e.sender_name, e.sender_address, e.received_time, e.ticket_type, e.attachment_count,
      e.scan_time, e.classify_time, e.source, existing_id, e.is_complete ? 1 : 0);
  if (!updated) return std::unexpected(updated.error());
  return SavedEmail{existing_id, false};
}

// Reads columns by name, so a SELECT * serves. The retry time of the links and the content digest
// are not part of the record and have to be queried separately.
RowResult<ArchiveEmail> map_archive_email_row(const util::sqlite::Statement& st) {
  ArchiveEmail e;
  FieldReader f(st);
  f.text(e.email_record_id, "email_record_id");
  f.text(e.detail_id, "detail_id");
  f.text(e.server_id, "server_id");
  f.text(e.email_uid, "email_uid");
  f.text(e.email_subject, "email_subject");
  f.text(e.sender_name, "sender_name");
  f.text(e.sender_address, "sender_address");
  f.text(e.received_time, "received_time");
  f.text(e.ticket_type, "ticket_type");
  f.i32(e.attachment_count, "attachment_count");
  f.i32(e.downloaded_attachment_count, "downloaded_attachment_count");
  f.text(e.scan_time, "scan_time");
  f.text(e.classify_time, "classify_time");
  f.text(e.source, "source");
  f.text(e.deleted_at, "deleted_at");
  f.text(e.created_at, "created_at");
  // The column holds a number, so it is read into an integer first; any value but 0 counts as
  // complete.
  std::int32_t complete = 0;
  f.i32(complete, "is_complete");
  e.is_complete = complete != 0;
  return f.done(std::move(e));
}

// Keys come out in the order of these lines. Completeness is not among them, so readers of the
// JSON cannot tell from it whether a mail is finished.
nlohmann::ordered_json to_json(const ArchiveEmail& e) {
  nlohmann::ordered_json j;
  j["emailRecordId"] = opt_json(e.email_record_id);
  j["detailId"] = e.detail_id;
  j["serverId"] = e.server_id;
  j["emailUid"] = e.email_uid;
  j["emailSubject"] = opt_json(e.email_subject);
  j["senderName"] = opt_json(e.sender_name);
  j["senderAddress"] = opt_json(e.sender_address);
  j["receivedTime"] = opt_json(e.received_time);
  j["ticketType"] = opt_json(e.ticket_type);
  j["attachmentCount"] = e.attachment_count;
  j["downloadedAttachmentCount"] = e.downloaded_attachment_count;
  j["scanTime"] = opt_json(e.scan_time);
  j["classifyTime"] = opt_json(e.classify_time);
  j["source"] = opt_json(e.source);
  j["deletedAt"] = opt_json(e.deleted_at);
  j["createdAt"] = opt_json(e.created_at);
  return j;
}

// The marks carry no retry time, so this form also clears one stored earlier, even for a mail
// marked incomplete.
StoreResult<void> mark_archive_emails_complete(const std::vector<std::pair<std::string, bool>>& marks) {
  std::vector<MailCompleteness> all;
  for (const auto& [id, complete] : marks) all.push_back({id, complete, std::nullopt});
  return mark_archive_emails_completeness(all);
}

StoreResult<void> mark_archive_emails_completeness(const std::vector<MailCompleteness>& marks) {
  // An empty list succeeds without starting an operation.
  if (marks.empty()) return {};
  return run_store_operation("更新邮件归档完成状态失败: ", [&](Connection& conn) -> std::expected<void, std::string> {
    // A completed mail loses its retry time even if the mark brings one: complete with 5000 stores
    // NULL, incomplete with 5000 stores 5000. The first failing update ends the loop, and an id
    // without a row changes nothing.
    for (const auto& m : marks)
      if (auto r = conn.execute("UPDATE archive_emails SET is_complete = ?2, links_retry_at = ?3 WHERE email_record_id = ?1",
                                m.email_record_id, m.complete ? 1 : 0,
                                m.complete ? std::optional<std::int64_t>{} : m.links_retry_at);
          !r)
        return r;
    return {};
  });
}

// Mails come oldest first, with rowid settling equal creation times, so repeated calls meet
// duplicates in the same order.
StoreResult<std::vector<StoredMailIdentity>> live_archive_emails_of_server(const std::string& server_id) {
  return run_store_operation("查询已归档邮件失败: ",
                             [&](Connection& conn) -> std::expected<std::vector<StoredMailIdentity>, std::string> {
    auto st = conn.prepare(
        "SELECT email_record_id, email_uid, received_time, email_subject, sender_address, content_digest "
        "FROM archive_emails "
        "WHERE server_id = ?1 AND deleted_at IS NULL ORDER BY created_at, rowid");
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind(1, server_id); !b) return std::unexpected(b.error());
    std::vector<StoredMailIdentity> out;
    while (true) {
      auto row = st->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      StoredMailIdentity m;
      auto id = db::read_optional_text(*st, 0);
      auto uid = db::read_required_text(*st, 1);
      auto received = db::read_optional_text(*st, 2);
      auto subject = db::read_optional_text(*st, 3);
      auto sender = db::read_optional_text(*st, 4);
      auto digest = db::read_optional_text(*st, 5);
      // A column that cannot be read fails the whole list, so a caller never takes a stored mail
      // for a new one because its row was left out.
      if (!id) return std::unexpected(id.error());
      if (!uid) return std::unexpected(uid.error());
      if (!received) return std::unexpected(received.error());
      if (!subject) return std::unexpected(subject.error());
      if (!sender) return std::unexpected(sender.error());
      if (!digest) return std::unexpected(digest.error());
      // Without a record id there is nothing that tickets or updates could refer to, so the row is
      // passed over.
      if (!*id) continue;
      m.email_record_id = **id;
      m.email_uid = *uid;
      m.received_time = *received;
      m.email_subject = *subject;
      m.sender_address = *sender;
      m.content_digest = *digest;
      out.push_back(std::move(m));
    }
    return out;
  });
}

// Changes the digest alone and leaves updated_at as it was.
StoreResult<void> set_archive_email_content_digest(const std::string& email_record_id, const std::string& digest) {
  return run_store_operation("保存邮件摘要失败: ", [&](Connection& conn) -> std::expected<void, std::string> {
    return conn.execute("UPDATE archive_emails SET content_digest = ?2 WHERE email_record_id = ?1", email_record_id,
                        digest);
  });
}

// Deleted tickets are included and a path shared by two tickets appears twice. The unary plus in
// the query keeps SQLite from using an index for the NULL test, leaving the choice to the mail id.
StoreResult<std::vector<std::string>> ticket_paths_of_email(const std::string& email_record_id) {
  return run_store_operation("查询票据文件失败: ", [&](Connection& conn) -> std::expected<std::vector<std::string>, std::string> {
    return db::all_mapped_rows(
        conn,
        "SELECT local_path FROM archive_tickets WHERE email_record_id = ?1 AND +local_path IS NOT NULL",
        [](const util::sqlite::Statement& st) { return db::read_required_text(st, 0); }, email_record_id);
  });
}

// False means that the new name is already taken, and nothing was changed. Both names must lie on
// the same file system, as a hard link cannot cross to another.
StoreResult<bool> rename_mail_file(const std::string& email_record_id, const std::string& from,
                                   const std::string& to) {
  // Unlike rename(), link() refuses an existing target, so a file already there is not
  // overwritten. Passing the same name twice therefore answers false.
  if (::link(from.c_str(), to.c_str()) != 0) {
    // Saved at once, since later calls may overwrite errno.
    const int error = errno;
    if (error == EEXIST) return false;
    return std::unexpected(fmt::format("为文件建立新名称失败: {}", lib::os_error_text(error)));
  }
  // Both names lead to the file while the stored path changes. On success the old name is removed,
  // on failure the new one, so the remaining name is the one the database holds; an interruption
  // in between leaves an extra name, not a lost file.
  auto r = run_store_operation("更新文件路径失败: ", [&](Connection& conn) -> std::expected<void, std::string> {
    auto moved = lib::rewrite_mail_file_path(conn, email_record_id, from, to);
    if (!moved) return std::unexpected(moved.error());
    return {};
  });
  ::unlink(r ? from.c_str() : to.c_str());
  if (!r) return std::unexpected(r.error());
  return true;
}

// Gives a stored mail a new uid and, if a naming function is passed, moves its files to new names.
// False means that the uid is taken or the row is no longer live under the old uid; in both cases
// no file has been touched.
StoreResult<bool> adopt_archive_email_uid(const std::string& email_record_id, const std::string& old_uid,
                                          const std::string& new_uid, const RenamedTicketFile& renamed) {
  // Links made for the new names, and the old names they stand for.
  std::vector<std::string> made, replaced;
  auto r = run_store_operation("更新邮件标识失败: ", [&](Connection& conn) -> std::expected<bool, std::string> {
    // Emptied inside the body, so that a repeated run would not carry over names from an earlier
    // one.
    made.clear();
    replaced.clear();
    // Only live mails of the same server count, as uids are compared per server. If the new uid
    // equals the old one, the mail finds itself, the count is 1 and the answer is false.
    auto taken = conn.query_int64(
        "SELECT COUNT(*) FROM archive_emails WHERE deleted_at IS NULL AND email_uid = ?2 AND server_id = "
        "(SELECT server_id FROM archive_emails WHERE email_record_id = ?1)",
        email_record_id, new_uid);
    if (!taken) return std::unexpected(taken.error());
    if (taken->value_or(0) != 0) return false;
    auto updated = conn.execute(
        "UPDATE archive_emails SET email_uid = ?3, updated_at = CURRENT_TIMESTAMP "
        "WHERE email_record_id = ?1 AND email_uid = ?2 AND deleted_at IS NULL",
        email_record_id, old_uid, new_uid);
    if (!updated) return std::unexpected(updated.error());
    // Must follow the update directly, because it counts the rows of the latest write. The old uid
    // in the WHERE clause means a row that was changed or deleted meanwhile is left alone.
    if (conn.changes() != 1) return false;
    if (!renamed) return true;
    // Deleted tickets too: a deleted ticket's file goes along with its row,
    // so that the mail saved again under its new id meets the deleted row.
    std::vector<std::string> files;
    {
      // The paths are collected before the loop starts rewriting the same column, and DISTINCT
      // makes a file shared by several tickets move once.
      auto paths = db::all_mapped_rows(
          conn,
          "SELECT DISTINCT local_path FROM archive_tickets WHERE email_record_id = ?1 AND +local_path IS NOT NULL",
          [](const util::sqlite::Statement& st) { return db::read_required_text(st, 0); }, email_record_id);
      if (!paths) return std::unexpected(paths.error());
      files = std::move(*paths);
    }
    for (const auto& path : files) {
      const auto to = renamed(path);
      // No new name, or the same one, leaves this file and its tickets as they are.
      if (!to || *to == path) continue;
      if (::link(path.c_str(), to->c_str()) == 0) {
        // Only links created in this run are listed, so undoing a failure does not remove a link
        // that was there before.
        made.push_back(*to);
      } else {
        // A link an interrupted adoption made is the same file; anything
        // else at that name is another file, which is never replaced. A
        // name that could not be made (a full disk, an I/O error) fails the
        // whole change, which the next run makes again: the row never takes
        // the new id while its files keep the old names.
        const int error = errno;
        if (lib::is_write_failure(error))
          return std::unexpected(fmt::format("为票据文件建立新名称失败: {}", lib::os_error_text(error)));
        // Device and inode together identify a file: equal pairs mean both names are one file and
        // the paths may move on. A different inode, a missing old file or a symbolic link, which
        // lstat does not follow, leaves the ticket with its old path.
        struct stat a {}, b {};
        if (error != EEXIST || ::lstat(path.c_str(), &a) != 0 || ::lstat(to->c_str(), &b) != 0 ||
            !S_ISREG(a.st_mode) || a.st_dev != b.st_dev || a.st_ino != b.st_ino)
          continue;
      }
      // The ticket, the link that gave the file and a copy naming it go on
      // naming the file (a ticket named by the file's generated name takes
      // the new one; a name given otherwise stays).
      if (auto moved = lib::rewrite_mail_file_path(conn, email_record_id, path, *to); !moved)
        return std::unexpected(moved.error());
      // Reached only after the paths were rewritten, so a file skipped above keeps its name on
      // disk.
      replaced.push_back(path);
    }
    // An old name that another mail's ticket still holds (a file two mails
    // met at under the old names) stays for that ticket. A copy names only
    // a file of its own mail, which has moved with it.
    std::erase_if(replaced, [&](const std::string& path) {
      // Counted after the rewrites, so this mail's moved tickets no longer appear under the old
      // name. Deleted tickets count as holders too, and if the query fails the file is kept.
      auto held = conn.query_int64("SELECT COUNT(*) FROM archive_tickets WHERE local_path = ?1", path);
      return !held || held->value_or(0) != 0;
    });
    return true;
  });
  // Committed: the tickets hold the new names, the old ones go. Otherwise
  // the tickets still hold the old names, and the new links go.
  for (const auto& path : r ? replaced : made) ::unlink(path.c_str());
  // The choice above tests whether the operation succeeded, not the bool inside. An answer of
  // false thus picks the replaced list, which is still empty because those returns come before the
  // loop over the files.
  return r;
}

}  // namespace kvr::archive_record_service
