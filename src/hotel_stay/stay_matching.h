// Candidate reads for stay linking: the stay of a folio number, stays by exact
// or fuzzy hotel name, the hotel invoice of a folio's amount, and two small
// rules on candidates. Reads only, on the caller's connection and transaction.
#pragma once

#include "hotel_stay/stay_records.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvr::hotel_stay {

// The live hotel invoice whose total equals a folio's total (within 0.01),
// with the seller's normalised hotel name and city.
struct SameAmountInvoice {
  std::string invoice_id;
  std::string seller_name;
  std::string hotel_name;
  std::string city;
};

// Of the qualifying invoices the first with a city wins, else the first one.
Result<std::optional<SameAmountInvoice>> find_same_amount_invoice(Connection& conn, const HotelFolio& folio);

// The stays of one folio id as archive_record_service::find_hotel_stays_by_folio_id
// answers (its id as a LIKE substring of the folio list), read beforehand by
// a caller that wrote nothing since.
struct KnownFolioStays {
  std::string_view folio_id;
  const Result<std::vector<HotelStay>>* stays = nullptr;
};

// The earliest-created live stay whose folio list holds the id of a live folio
// with this number as a LIKE substring (find_hotel_stays_by_folio_id).
// `known`, when given, stands for that read of its folio id.
Result<std::optional<std::string>> find_stay_id_by_folio_number(Connection& conn, std::string_view folio_number,
                                                                const KnownFolioStays* known = nullptr);

// Live stays whose hotel_name_cn equals the name, newest start date first.
Result<std::vector<HotelStay>> find_stays_by_hotel_name(Connection& conn, std::string_view hotel_name);

// Live named stays whose name contains a token of `hotel_name` or is contained
// in one (ASCII letters without case), each once, in first-seen order.
Result<std::vector<HotelStay>> find_stays_by_fuzzy_hotel_name(Connection& conn, std::string_view hotel_name);

// The stay's trimmed city_name, else the city named by its hotel_name_cn.
std::string get_stay_city(const HotelStay& stay);

// The name a stay should carry: a specific current name is never replaced.
std::string choose_hotel_name(std::string_view candidate, std::string_view current);

// The words of a hotel name for word-wise searches: split at " ", "-", "_"
// and "·", pieces of at least two bytes, in order.
std::vector<std::string> hotel_name_words(std::string_view name);

// Reads every row of a prepared stay query (bound by the caller).
Result<std::vector<HotelStay>> collect_stays(Statement& st);

}  // namespace kvr::hotel_stay
