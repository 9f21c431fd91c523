#include "hotel_stay/member_lists.h"

#include "db/stay_list_sql.h"

#include <fmt/format.h>

#include <algorithm>

namespace kvr::hotel_stay {

namespace {

struct ListSql {
  const char* column;
  const char* single;      // KVR_SINGLE_ID_LIST of the column
  const char* not_single;  // KVR_NOT_SINGLE_ID_LIST of the column
  const char* equals_id;   // the seek of the single-id index
};

// Invoice lists are sought without ASCII case, so that the LIKE readers
// (find_stay_ids_by_invoice_id) find their lists in the same index.
constexpr ListSql kInvoices{"related_invoice_ids", KVR_SINGLE_ID_LIST("related_invoice_ids"),
                            KVR_NOT_SINGLE_ID_LIST("related_invoice_ids"), "related_invoice_ids = ?1 COLLATE NOCASE"};
constexpr ListSql kFolios{"related_folio_ids", KVR_SINGLE_ID_LIST("related_folio_ids"),
                          KVR_NOT_SINGLE_ID_LIST("related_folio_ids"), "related_folio_ids = ?1"};

const ListSql& sql_of(MemberList list) { return list == MemberList::invoices ? kInvoices : kFolios; }

std::string and_also(std::string_view also) {
  return also.empty() ? std::string() : fmt::format(" AND ( {} )", also);
}

}  // namespace

std::string single_id_lists_equal_to_id(MemberList list, std::string_view columns, std::string_view also) {
  const ListSql& l = sql_of(list);
  return fmt::format("SELECT {} FROM hotel_stays WHERE deleted_at IS NULL AND {} AND {}{}", columns, l.single,
                     l.equals_id, and_also(also));
}

std::string single_id_lists(MemberList list, std::string_view columns, std::string_view also) {
  const ListSql& l = sql_of(list);
  return fmt::format("SELECT {} FROM hotel_stays WHERE deleted_at IS NULL AND {}{}", columns, l.single,
                     and_also(also));
}

std::string other_lists(MemberList list, std::string_view columns, std::string_view also) {
  const ListSql& l = sql_of(list);
  return fmt::format("SELECT {} FROM hotel_stays WHERE deleted_at IS NULL AND {}{}", columns, l.not_single,
                     and_also(also));
}

std::string live_stays_whose_list_passes(MemberList list, std::string_view columns, std::string_view test) {
  const ListSql& l = sql_of(list);
  // The single-id lists of the id, the other lists passing the test, and
  // with ?2 every single-id list passing it; the test again on the rows the
  // seek found, which equal the id only as the seek compares.
  return fmt::format(
      "SELECT {} FROM hotel_stays WHERE rowid IN ( {} UNION ALL {} UNION ALL "
      "SELECT rowid FROM hotel_stays WHERE ?2 AND deleted_at IS NULL AND {} AND ( {} ) ) AND ( {} ) ORDER BY rowid",
      columns, single_id_lists_equal_to_id(list, "rowid", ""), other_lists(list, "rowid", test), l.single, test,
      test);
}

bool like_may_take_another_list(std::string_view id) {
  return std::any_of(id.begin(), id.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b > 0x7e || c == '%' || c == '_';
  });
}

}  // namespace kvr::hotel_stay
