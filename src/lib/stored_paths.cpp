/*
 * Moves stored paths when a folder or a single mail file gets a new path. The folder form swaps
 * the leading part of each path in the database and in tickets.json; the mail form replaces one
 * exact path within one mail's rows. Only the folder form for the database opens a transaction of
 * its own.
 */
#include "lib/stored_paths.h"

#include "lib/legacy_tickets.h"

namespace kvr::lib {

std::expected<int, std::string> rewrite_database_paths(util::sqlite::Connection& conn, const std::string& from,
                                                       const std::string& to) {
  // [from + "/", from + "0") holds exactly the paths below `from`.
  const std::string low = from + "/";
  // '0' is the character right after '/'. For `from` "/a/b" the range runs from "/a/b/" up to
  // "/a/b0": "/a/b/x.pdf" is inside, "/a/bc/x.pdf" and "/a/b" itself are not.
  const std::string high = from + "0";
  // IMMEDIATE takes the write lock now rather than at the first UPDATE. `conn` must not be inside
  // a transaction already, as SQLite does not nest BEGIN.
  auto tx = util::sqlite::Transaction::begin(conn, "BEGIN IMMEDIATE");
  if (!tx) return std::unexpected(tx.error());
  int changed = 0;
  for (const char* sql :
       {"UPDATE archive_tickets SET local_path = ?1 || substr(local_path, length(?2) + 1) "
        "WHERE local_path >= ?3 AND local_path < ?4",
        "UPDATE archive_email_links SET local_path = ?1 || substr(local_path, length(?2) + 1) "
        "WHERE local_path >= ?3 AND local_path < ?4",
        // A copy's file becomes its ticket's when the first mail goes. One
        // file of a mail recorded under both spellings is one copy.
        "UPDATE OR REPLACE archive_ticket_copies SET local_path = ?1 || substr(local_path, length(?2) + 1) "
        "WHERE local_path >= ?3 AND local_path < ?4",
        "UPDATE archive_records SET archive_dir_absolute = ?1 || substr(archive_dir_absolute, length(?2) + 1) "
        "WHERE archive_dir_absolute = ?2 OR (archive_dir_absolute >= ?3 AND archive_dir_absolute < ?4)"}) {
    // ?1 is `to`, ?2 `from`, ?3 and ?4 the range. substr counts from 1: with "/a/b" moved to "/c",
    // "/a/b/x.pdf" keeps "/x.pdf" from position 5 and becomes "/c/x.pdf". A run's folder equal to
    // `from` keeps nothing and becomes `to`.
    if (auto r = conn.execute(sql, to, from, low, high); !r) return std::unexpected(r.error());
    changed += conn.changes();
  }
  if (auto r = tx->commit(); !r) return std::unexpected(r.error());
  return changed;
}

// A failure at a later statement leaves the earlier updates in place, so the caller's transaction
// has to undo them.
std::expected<int, std::string> rewrite_mail_file_path(util::sqlite::Connection& conn,
                                                       const std::string& email_record_id, const std::string& from,
                                                       const std::string& to) {
  const std::string from_name = std::filesystem::path(from).filename().native();
  const std::string to_name = std::filesystem::path(to).filename().native();
  int changed = 0;
  // Binds the mail's id and both paths as ?1 to ?3; the statements that also handle names get the
  // old and new file name as ?4 and ?5. Moving "/d/a.pdf" to "/d/a-1.pdf" renames a ticket called
  // "a.pdf" to "a-1.pdf", but one called "hotel" keeps its name.
  const auto run = [&](const char* sql, const auto&... names) -> std::expected<void, std::string> {
    if (auto r = conn.execute(sql, email_record_id, from, to, names...); !r) return std::unexpected(r.error());
    changed += conn.changes();
    return {};
  };
  // A ticket or copy named by the file's name goes on naming the file.
  if (auto r = run("UPDATE archive_tickets SET local_path = ?3, "
                   "ticket_name = CASE WHEN ticket_name = ?4 THEN ?5 ELSE ticket_name END "
                   "WHERE email_record_id = ?1 AND local_path = ?2",
                   from_name, to_name);
      !r)
    return std::unexpected(r.error());
  if (auto r = run("UPDATE archive_email_links SET local_path = ?3 WHERE email_record_id = ?1 AND local_path = ?2"); !r)
    return std::unexpected(r.error());
  // A copy recorded under both names is one copy.
  if (auto r = run("UPDATE OR REPLACE archive_ticket_copies SET local_path = ?3, "
                   "ticket_name = CASE WHEN ticket_name = ?4 THEN ?5 ELSE ticket_name END "
                   "WHERE email_record_id = ?1 AND local_path = ?2",
                   from_name, to_name);
      !r)
    return std::unexpected(r.error());
  return changed;
}

std::expected<int, std::string> rewrite_tickets_json_paths(const std::filesystem::path& dir, const std::string& from,
                                                           const std::string& to) {
  const std::string low = from + "/";
  int rows = 0;
  auto saved = update_legacy_tickets_in(dir, [&](std::vector<Ticket>& tickets) {
    for (auto& t : tickets) {
      // Comparing with the trailing slash keeps a sibling such as "/a/bc" out when `from` is
      // "/a/b".
      if (!t.attachment_path || !t.attachment_path->starts_with(low)) continue;
      // The cut is at the length of `from`, not of `low`, so the slash stays with the rest and
      // `to` needs none at its end.
      t.attachment_path = to + t.attachment_path->substr(from.size());
      ++rows;
    }
    // False tells the update that nothing changed and no save is needed.
    return rows > 0;
  });
  if (!saved) return std::unexpected(saved.error());
  return rows;
}

}  // namespace kvr::lib
