#include "ai/trip_cluster/ticket_activity.h"

#include "ai/trip_cluster/home_city.h"
#include "ai/trip_cluster/trip_dates.h"
#include "ai/trip_cluster/trip_detection.h"
#include "archive_record_service/id_list.h"
#include "archive_record_service/ticket_readers.h"
#include "city_mapping/activity_city.h"
#include "city_mapping/airports.h"
#include "city_mapping/english_names.h"
#include "date_utils/day_month.h"
#include "ticket_store/readers.h"
#include "util/text.h"

#include <nlohmann/json.hpp>

namespace kvr::ai::trip_cluster {
namespace {

namespace ars = archive_record_service;
using util::text::trim;

enum class Kind { Flight, Train, RideItinerary, HotelFolio, HotelInvoice, Other };

Kind kind_of(std::string_view type) {
  const std::string_view t = trim(type);
  if (is_flight_type(t)) return Kind::Flight;
  if (t == "火车票" || t == "高铁票" || t == "train_ticket") return Kind::Train;
  if (is_ride_itinerary_type(t)) return Kind::RideItinerary;
  if (is_hotel_folio_type(t)) return Kind::HotelFolio;
  if (is_hotel_invoice_type(t)) return Kind::HotelInvoice;
  return Kind::Other;
}

TicketActivityFields from_ocr(const OcrTripFields& o) { return {o.date, o.city, o.amount, {}, {}, {}}; }

OptText non_empty(std::string s) { return s.empty() ? OptText() : OptText(std::move(s)); }

// A flight's place: an airport code its city (rows an agency invoice gave
// before its codes were read), a currency or document code none, English
// names turned Chinese, then normalised.
OptText flight_place(const OptText& column) {
  if (!column || trim(*column).empty()) return {};
  if (auto city = city_mapping::airport_code_city(*column)) return std::string(*city);
  if (city_mapping::is_currency_or_document_code(*column)) return {};
  const std::string_view t = trim(*column);
  auto chinese = city_mapping::english_city_to_chinese(t);
  return non_empty(normalize_place_to_city(chinese ? *chinese : t));
}

// A flight row's day as the refresh reads it: its departure date in any
// written form, or a day and month as agency invoices print it, with its own
// year (15APR2025) or placed by the row's invoice date (15APR).
OptText flight_day(const db::FlightTicketRow& row) {
  if (!row.departure_date) return {};
  return date_utils::document_day(*row.departure_date, row.invoice_date);
}

// The time piece of a "date time" text (the text after its first blank, up
// to the next one), or none when it has no blank.
OptText time_after_date(const OptText& when) {
  if (!when) return {};
  const std::size_t b1 = when->find(' ');
  if (b1 == std::string::npos) return {};
  const std::size_t b2 = when->find(' ', b1 + 1);
  return when->substr(b1 + 1, b2 == std::string::npos ? std::string::npos : b2 - b1 - 1);
}

// The city an itinerary gives for its first ride, the one its row's own
// departure and destination are of; none when it gives none.
OptText first_ride_city(const OptText& trips_json) {
  if (!trips_json || trips_json->find("\"city\"") == std::string::npos) return {};
  const auto trips = nlohmann::json::parse(*trips_json, nullptr, false);
  if (!trips.is_array() || trips.empty() || !trips.front().is_object()) return {};
  const auto city = trips.front().find("city");
  if (city == trips.front().end() || !city->is_string()) return {};
  return city->get<std::string>();
}

OptText station_city(const OptText& column) {
  if (!column) return {};
  return non_empty(normalize_place_to_city(*column));
}

// A hotel document's fields: dated by the stay that lists `id` in `of_id`
// when there is one, else by its own `date` column.
TicketActivityFields hotel_fields(const OptText& id, const std::unordered_map<std::string, std::string>& of_id,
                                  const OptText& date, const OptText& name, const OptText& amount) {
  TicketActivityFields f{{}, find_city_in_text(name.value_or("")), amount, {}, {}, {}};
  if (auto stay = id ? of_id.find(*id) : of_id.end(); stay != of_id.end()) {
    f.date = stay->second;
    f.of_stay = true;
  } else {
    f.date = normalize_trip_date(date);
  }
  return f;
}

}  // namespace

std::expected<StayCheckIns, std::string> read_stay_check_ins(util::sqlite::Connection& conn) {
  auto st = conn.prepare(
      "SELECT stay_start_date, related_invoice_ids, related_folio_ids FROM hotel_stays WHERE deleted_at IS NULL "
      "ORDER BY rowid");
  if (!st) return std::unexpected(st.error());
  StayCheckIns out;
  while (true) {
    auto has = st->step();
    if (!has) return std::unexpected(has.error());
    if (!*has) break;
    const auto start = st->column_text(0);
    if (!start) continue;
    const auto day = canonical_ymd_date(normalize_date_text(*start));
    if (!day) continue;
    for (auto [col, into] : {std::pair{1, &out.of_invoice}, {2, &out.of_folio}})
      for (auto& id : ars::split_id_list(st->column_text(col))) into->emplace(std::move(id), *day);
  }
  return out;
}

TicketActivityFields ticket_activity_fields(util::sqlite::Connection& conn, std::string_view id,
                                            std::string_view type, const OptText& ocr, const StayCheckIns& stays) {
  switch (kind_of(type)) {
    case Kind::Other: return from_ocr(extract_ocr_trip_fields(ocr));

    case Kind::Flight: {
      const auto o = extract_ocr_trip_fields(ocr);
      auto row = ars::load_flight_ticket_by_ticket_record_id(conn, id);
      if (!row) return from_ocr(o);
      TicketActivityFields f;
      f.date = o.date ? o.date : (*row ? flight_day(**row) : OptText());
      f.city = o.city ? o.city : (*row ? (*row)->destination : OptText());
      if (*row) {
        f.start_city = flight_place((*row)->origin);
        f.end_city = flight_place((*row)->destination);
        f.start_time = (*row)->departure_time;
      }
      f.amount = o.amount ? o.amount : (*row ? (*row)->total_amount : OptText());
      return f;
    }

    case Kind::Train: {
      if (is_train_ticket_refunded(conn, id, ocr)) return {};
      const auto o = extract_ocr_trip_fields(ocr);
      OptText candidate;
      if (ocr) {
        static const std::vector<std::string_view> kTrainDates = {
            R"(发车日期[：:]?\s*(\d{4}[-/]\d{2}[-/]\d{2}))",
            R"(发车日期[：:]?\s*(\d{2}[-/]\d{2}[-/]\d{2,4}))",
            R"(出发日期[：:]?\s*(\d{4}[-/]\d{2}[-/]\d{2}))",
            R"(出发日期[：:]?\s*(\d{2}[-/]\d{2}[-/]\d{2,4}))",
            R"(发车日期[：:]?\s*(\d{4})年(\d{1,2})月(\d{1,2})日)",
            R"(出发日期[：:]?\s*(\d{4})年(\d{1,2})月(\d{1,2})日)",
            R"((?:[^票]|^)日期[：:]?\s*(\d{4})年(\d{1,2})月(\d{1,2})日)",
            R"((?:[^票]|^)日期[：:]?\s*(\d{4}[-/]\d{2}[-/]\d{2}))",
            R"((?:[^票]|^)日期[：:]?\s*(\d{2}[-/]\d{2}[-/]\d{2,4}))"};
        candidate = first_valid_date(*ocr, kTrainDates, CaptureRule::Normalise);
      }
      if (!candidate) candidate = o.date;
      auto row = ticket_store::get_train_ticket_by_record_id(conn, id);
      if (!row) return {candidate, o.city, o.amount, {}, {}, {}};
      TicketActivityFields f;
      f.date = candidate ? candidate : (*row ? normalize_trip_date((*row)->departure_date) : OptText());
      if (*row) {
        f.start_city = station_city((*row)->departure_station);
        f.end_city = station_city((*row)->arrival_station);
        f.start_time = (*row)->departure_time;
      }
      f.city = f.end_city ? f.end_city : o.city;
      f.amount = o.amount;
      return f;
    }

    case Kind::RideItinerary: {
      auto row = ars::load_ride_hailing_itinerary_by_ticket_record_id(conn, id);
      if (!row) return from_ocr(extract_ocr_trip_fields(ocr));
      if (!*row) return {};
      const auto& r = **row;
      // The ends' cities as the refresh reads them, never an address's text.
      const auto cities = city_mapping::ride_cities(r.departure, r.destination, first_ride_city(r.trips_json));
      return {normalize_trip_date(r.departure_time), non_empty(cities.start.empty() ? cities.end : cities.start),
              r.total_amount, non_empty(cities.start), non_empty(cities.end), time_after_date(r.departure_time)};
    }

    case Kind::HotelFolio: {
      auto row = ars::load_hotel_folio_by_ticket_record_id(conn, id);
      if (!row) return from_ocr(extract_ocr_trip_fields(ocr));
      if (!*row) return {};
      const auto& r = **row;
      return hotel_fields(r.folio_id, stays.of_folio, r.check_in_date, r.hotel_name, r.total_amount);
    }

    case Kind::HotelInvoice: {
      auto row = ars::load_hotel_invoice_by_ticket_record_id(conn, id);
      if (!row) return from_ocr(extract_ocr_trip_fields(ocr));
      if (!*row) return {};
      const auto& r = **row;
      return hotel_fields(r.invoice_id, stays.of_invoice, r.invoice_date, r.seller_name, r.total_amount);
    }
  }
  return {};
}

}  // namespace kvr::ai::trip_cluster
