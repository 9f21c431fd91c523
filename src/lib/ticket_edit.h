// Edits of a stored ticket: the field check of a proposed edit, the content
// update with its edit history and original data, and the one writer of
// `ticket_edit_history`.
#pragma once

#include "lib/field_map_arg.h"
#include "ticket_validator/ticket_validator.h"
#include "util/sqlite.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kvr::lib {

// Checks the keys that the stored type's rules name (exact label match), in
// the rules' order; every other key and every other type passes.
ticket_validator::TicketValidationResult validate_ticket_fields(std::string_view ticket_type, const FieldMap& fields);

// Every write of one content edit, on the caller's open transaction: original
// data (first edit of flights, folios and itineraries), one history row per
// changed field, the typed row (SET clauses only from the type's fixed list of
// editable columns), the trips of an itinerary and the manual-edit mark.
std::expected<void, std::string> apply_ticket_content_update(util::sqlite::Connection& conn,
                                                             std::string_view ticket_type,
                                                             std::string_view ticket_record_id,
                                                             const FieldMap& fields);

// Inserts one history row (absent old value as NULL); the database error.
std::expected<void, std::string> insert_ticket_edit_history(util::sqlite::Connection& conn, std::string_view edit_id,
                                                            std::string_view ticket_record_id,
                                                            std::string_view edit_type, std::string_view field_name,
                                                            const std::optional<std::string>& old_value,
                                                            std::string_view new_value, std::string_view edited_by);

// `["a", "b"]`: the texts double-quoted, in order, as the edit log lines list them.
std::string quoted_list(const std::vector<std::string>& items);

}  // namespace kvr::lib
