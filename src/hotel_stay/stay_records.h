// The records and row readers that stay linking works with, gathered from the
// areas that own them, and the result type of every stay operation.
#pragma once

#include "archive_record_service/hotel_stays.h"
#include "db/rows.h"
#include "util/sqlite.h"

#include <expected>
#include <string>

namespace kvr::hotel_stay {

using util::sqlite::Connection;
using util::sqlite::Statement;
template <class T>
using Result = std::expected<T, std::string>;

using HotelFolio = db::HotelFolioRow;
using HotelInvoice = db::InvoiceRow;
using archive_record_service::HotelStay;

// The stay id of the page's group of unlinked documents; never a link target.
inline constexpr std::string_view kUncategorizedStayId = "uncategorized";

}  // namespace kvr::hotel_stay
