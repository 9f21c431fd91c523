// Paths stored into the data folder: the tickets' files, the links' kept
// files, the copies' files and the archive runs' folders in the database, the attachments in
// tickets.json. A folder's paths move to another spelling, and a mail's file
// to another name, by one rule for every store, so that none is left naming
// a spelling that no longer opens (a copy's file becomes its ticket's when
// the first mail goes).
#pragma once

#include "util/sqlite.h"

#include <expected>
#include <filesystem>
#include <string>

namespace kvr::lib {

// Rewrites every path the database stores below `from` (and a run's folder
// that is `from` itself) to the same place below `to`, in one transaction of
// `conn`; answers the rows changed. On failure nothing is changed.
std::expected<int, std::string> rewrite_database_paths(util::sqlite::Connection& conn, const std::string& from,
                                                       const std::string& to);

// A file of the mail row `email_record_id` now also (or only) at `to`: each
// row of that mail naming `from` (its tickets, the links that gave it, its
// copies of other mails' tickets) names `to`, and a ticket's or copy's name
// that was the file's name becomes the new file name. Rows of other mails
// keep `from`. On the caller's connection and transaction; answers the rows
// changed.
std::expected<int, std::string> rewrite_mail_file_path(util::sqlite::Connection& conn,
                                                       const std::string& email_record_id, const std::string& from,
                                                       const std::string& to);

// The same for the attachments of tickets.json in the data folder `dir`, in
// one hold of the file's lock (a save between its load and its save would be
// undone); answers the tickets changed, and saves only when there is one.
std::expected<int, std::string> rewrite_tickets_json_paths(const std::filesystem::path& dir, const std::string& from,
                                                           const std::string& to);

}  // namespace kvr::lib
