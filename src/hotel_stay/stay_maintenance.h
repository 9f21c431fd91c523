// Upkeep of hotel stays outside the linking flows: manual moves of one
// invoice between stays, the purge of stays none of whose members is live,
// the batch relink of every folio, and keeping an invoice that several stays
// list only in the stay that fits it best.
#pragma once

#include "hotel_stay/stay_records.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace kvr::hotel_stay {

// ---- Manual membership edits (caller's connection and transaction) ---------

// Rewrites the live stay's invoice list without the id (NULL when empty; a
// NULL list is left alone). "住宿不存在" (as a database-kind error) without a
// live stay.
Result<void> remove_invoice_from_stay(Connection& conn, std::string_view invoice_id, std::string_view stay_id);
// Rewrites the list so that it holds the id once, normalised.
Result<void> add_invoice_to_stay(Connection& conn, std::string_view invoice_id, std::string_view stay_id);
// The transfer command's errors when the ticket's typed row or id is missing.
std::unexpected<std::string> folio_not_found_error();
std::unexpected<std::string> folio_id_empty_error();
std::unexpected<std::string> invoice_not_found_error();
std::unexpected<std::string> invoice_id_empty_error();

// ---- Orphan purge ------------------------------------------------------------

// Soft-deletes, in one statement, every live stay none of whose listed
// invoices and folios is live; returns the number soft-deleted. A member
// whose check fails counts as live, so a database error never deletes a stay.
Result<std::int64_t> purge_orphan_stay_relations(Connection& conn);
// The same rule for one stay, for a delete that just took a member out of
// it: soft-deletes the live stay when none of its listed members is live,
// in the caller's transaction. True when it did.
Result<bool> purge_stay_if_orphan(Connection& conn, std::string_view stay_id);
// The same in its own transaction. "数据库未初始化", or
// "清理孤儿住宿记录失败: " + the error.
Result<std::int64_t> cleanup_orphan_hotel_stays();

// ---- Batch relink --------------------------------------------------------------

// Every live folio through the folio-to-stay flow, each in its own
// transaction: (relinked, failed). One batch runs at a time: a second call
// waits for the running one (FolioRelinkTurn) before it lists the folios.
// Errors "数据库未初始化", "枚举水单失败: ", and the poisoned-lock text of the
// direct-lock variant.
Result<std::pair<std::int64_t, std::int64_t>> relink_all_hotel_folios();

// The turn of one folio batch relink, held for its whole run: constructing
// one waits until no other is held. waiting() counts the turns being waited
// for now, so that a test can see a second batch queue behind a first.
class FolioRelinkTurn {
 public:
  FolioRelinkTurn();
  ~FolioRelinkTurn();
  FolioRelinkTurn(const FolioRelinkTurn&) = delete;
  FolioRelinkTurn& operator=(const FolioRelinkTurn&) = delete;
  static int waiting();
};

// Every live hotel invoice (oldest created first, listed once at the start)
// through the invoice-to-stay flow, each in its own transaction: (linked,
// failed). Errors "数据库未初始化", "枚举酒店发票失败: ", and the poisoned-lock
// text of the direct-lock variant (the counts so far are dropped).
Result<std::pair<std::int64_t, std::int64_t>> relink_all_hotel_invoices();

// ---- Invoice de-duplication across stays --------------------------------------

// Keeps every invoice listed by several live stays only in the best-fitting
// one (date inside the stay, seller matching its hotel); returns the number
// of stay rewrites. Caller's connection and transaction.
Result<std::int64_t> dedupe_stay_invoices(Connection& conn);

}  // namespace kvr::hotel_stay
