// The warehouse's stays as the trip reads count them, and the one rule by
// which every trip, city and period total counts hotel money.
#pragma once

#include "ai/plan/dw_support.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kvr::ai::plan {

// A warehouse stay as the trip reads count it: once, whichever of its
// invoices or folios brings it into a trip.
struct WarehouseStay {
  std::string stay_id;
  std::int64_t rowid = 0;  // its dwd_accommodation_stay row
  std::optional<std::string> city;
  std::optional<std::string> hotel_name;
  // Its check-in date as the refresh dates the stay's invoice lines, and its check-out date.
  std::optional<std::string> check_in, check_out;
  std::optional<double> folio_amount;  // its live folios' sum, when above 0
  // Its stored nights when 1 or more, else its check-in to check-out (never
  // below 0): the nights the refresh writes for it as night activities.
  std::int64_t nights = 0;
  // What the stay costs counted alone: its folio, else its invoice lines.
  double amount = 0;
};

// A hotel invoice fact line: its invoice id (the line's source id) and amount.
struct HotelInvoiceLine {
  std::string invoice_id;
  std::optional<double> amount;
};

// Every stay of dwd_accommodation_stay, and the stays each invoice id and
// folio ticket of their lists and each stay id names (indexes into `stays`),
// with the warehouse's hotel invoice lines by invoice id. An invoice no stay
// lists that is taken for a stay's own (see own_invoice) is in `by_invoice`
// under that stay too, so every reader counts it with the stay.
struct StayBook {
  std::vector<WarehouseStay> stays;
  std::unordered_map<std::string, std::vector<std::size_t>> by_invoice, by_folio_ticket;
  // Invoice id -> the stay it is taken for, among invoices no stay lists: the
  // stay has no invoice of its own, the hotel is the same, the invoice is
  // dated within the stay or up to 30 days after check-out, no other stay at
  // that hotel is as near in date, and its amount fits the stay's folio: at
  // most the folio plus 1% (at least 10.00), at least four fifths of it (a
  // room's invoice leaves out the minibar). Trips play no part: the book is
  // the same before and after a re-clustering.
  std::unordered_map<std::string, std::size_t> own_invoice;
  std::unordered_map<std::string, std::size_t> by_id;  // the first row of an id
  std::unordered_map<std::int64_t, std::size_t> by_rowid;
  std::unordered_map<std::string, std::optional<double>> invoice_lines;  // the first line of an invoice
};
// Reads the book; a command reads it once and hands it to each read it makes.
DwResult<StayBook> read_stay_book(Connection& conn);

// A hotel invoice no stay of the book lists, as its fact line gives it: its
// ticket, day and the city its hotel's name gives (none when it gives none),
// and the stay it is taken for, if any (an index into the book).
struct UnlistedHotelInvoice {
  std::string invoice_id, ticket_record_id;
  std::optional<std::string> date, city;
  std::optional<std::size_t> stay;
};
// Those invoices, each once, in the order of their first lines.
DwResult<std::vector<UnlistedHotelInvoice>> read_unlisted_hotel_invoices(Connection& conn, const StayBook& book);
// The book as read_stay_book gives it, kept with the connection's data stamp:
// the last book is handed out again while the stamp is unchanged (no row
// written on this connection, no commit by another, no schema change), and
// read anew otherwise or when the stamp cannot be taken.
DwResult<std::shared_ptr<const StayBook>> current_stay_book(Connection& conn);

// The hotel money of some stays (each once) and of the hotel invoice lines
// read with them (each invoice once), the one rule every trip, city and
// period total follows: a stay's folio stands for that stay's own invoices; a
// line of a stay without a folio, or of no stay, keeps its amount.
double hotel_spend(const StayBook& book, const std::vector<std::size_t>& stays,
                   const std::vector<HotelInvoiceLine>& lines);

// A trip's stays (indexes into the stay book): those whose nights it holds,
// those that list one of its hotel invoices and those of its folio tickets;
// and its hotel invoice lines, once per invoice id, whether a stay lists them
// or not.
struct ClusterStays {
  std::vector<std::size_t> stays;
  std::vector<HotelInvoiceLine> invoices;
};
// How much of the warehouse's clusters a read asks for: a few are found by
// their ids; nearly all (those a rebuild has just stored) are read by one
// walk over the rows of every cluster, far cheaper than a lookup per id.
// Either gives the same answer.
enum class ClusterShare { few, nearly_all };
// The stays of each cluster; the error is the database's message.
DwResult<std::unordered_map<std::string, ClusterStays>> read_cluster_stays(Connection& conn, const StayBook& book,
                                                                          const std::vector<std::string>& cluster_ids,
                                                                          ClusterShare share = ClusterShare::few);
// Nights of some stays (indexes into the book), each stay's own nights once.
std::int64_t stays_nights(const StayBook& book, const std::vector<std::size_t>& stays);

// What each of the clusters cost (cluster id -> yuan): its tickets' fact
// lines (refunded trains left out) with the hotel money of its stays and
// hotel invoices by hotel_spend in place of its hotel invoice lines. A
// cluster with neither a fact line nor a stay in the warehouse is not in the
// answer.
DwResult<std::unordered_map<std::string, double>> cluster_spend(Connection& conn,
                                                               const std::vector<std::string>& cluster_ids);
DwResult<std::unordered_map<std::string, double>> cluster_spend(Connection& conn, const StayBook& book,
                                                               const std::vector<std::string>& cluster_ids,
                                                               ClusterShare share = ClusterShare::few);

}  // namespace kvr::ai::plan
