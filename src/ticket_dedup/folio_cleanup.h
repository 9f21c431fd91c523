// Removal of duplicate hotel folios by the archive pipeline and the relink
// command: copies of one folio inside a stay (title fields, charge lines and
// amount), and live copies that no live stay holds (content hash, or folio
// number with both dates).
#pragma once

#include "util/sqlite.h"

#include <cstdint>
#include <expected>
#include <string>

namespace kvr::ticket_dedup {

// Soft-deletes the folio as a repeat of `kept_folio_id` and takes its ticket
// with it (the ticket cascade, caller's transaction) unless that is not a
// folio ticket: no live ticket is left without its folio. A repeat of
// another mail's folio is recorded as that mail's copy of the kept folio's
// ticket, so it is the live folio again when the kept one goes with its
// mail. Every folio clean-up removes folios this way.
std::expected<void, std::string> soft_delete_redundant_folio(util::sqlite::Connection& conn,
                                                             const std::string& folio_id,
                                                             const std::string& kept_folio_id);

// Inside every live stay, keeps one folio of each set of copies and rewrites
// the stay's folio list; the number soft-deleted. Caller's transaction.
std::expected<std::uint64_t, std::string> dedupe_folios_by_stay(util::sqlite::Connection& conn);

// Soft-deletes unlinked duplicate folios in its own transaction; the number
// soft-deleted. A folio whose stay lookup fails counts as linked (kept).
// Errors: "数据库未初始化", "清理未关联重复水单失败: " + cause.
std::expected<std::uint64_t, std::string> cleanup_redundant_folios();

// The shortest decimal text that reads back as `v`, never in exponent form
// (300.0 -> "300", 300.5 -> "300.5").
std::string shortest_decimal_text(double v);

}  // namespace kvr::ticket_dedup
