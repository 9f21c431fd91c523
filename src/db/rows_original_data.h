// The write-once store of a ticket's data as it was before its first manual
// edit (`ticket_original_data`). The caller holds the manager's lock and a
// transaction; nothing here locks, begins, commits or logs.
#pragma once

#include "util/sqlite.h"

#include <expected>
#include <string>
#include <string_view>

namespace kvr::db {

// True when the ticket has a row; any database failure answers false.
bool has_ticket_original_data(util::sqlite::Connection& conn, std::string_view ticket_record_id);

// Stores `original_data` unchanged under a new id and answers that id; answers
// the empty text without writing when the ticket already has a row.
std::expected<std::string, std::string> insert_ticket_original_data(util::sqlite::Connection& conn,
                                                                    std::string_view ticket_record_id,
                                                                    std::string_view original_data);

}  // namespace kvr::db
