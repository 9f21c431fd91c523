// Trip detection: groups a date-ordered list of travel activities into
// business trips that leave the home city and come back, with a date-gap
// fallback and a closure check. Writes nothing but log lines.
#pragma once

#include "ai/trip_cluster/records.h"
#include "util/sqlite.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvr::ai::trip_cluster {

// A hotel invoice that no stay lists and none takes for its own, by its day
// and its hotel's city: a night away that no stay row shows (a trip by car
// whose hotel sent only the invoice). Its trip takes it after detection (see
// linked_invoices.h); detection only needs to know the night was there.
struct InvoicedNight {
  std::string date;  // YYYY-MM-DD
  std::string city;
};

struct DetectionResult {
  std::vector<DetectedTrip> trips;
  std::optional<std::string> home_city;  // as identify_home_city returned it; none on its failure
};

// `activities` must be sorted by date (`order_activities`). With a home city,
// each day is put in the order it happened (day_chain) and the chain walked:
// a leg or a ride between two cities that leaves home opens a trip, one that
// reaches home closes it, and one that leaves home while a trip is open
// shows the traveller came back: the open trip ends before it and is kept;
// so it does before a day at home (a ride inside the home city, and no leg,
// no ride or meal in another city, no stay away from check-in to check-out).
// A trip holds what the chain places between its legs, whatever city it
// names, but rides inside the home city: they open, close and join no trip
// but as the ride to the station or airport its leg out leaves from on its
// first day, or from the one its leg back reaches on its last (of the leg's
// kind; a station the same one where both name which, an airport one of the
// city's two only by own_airport_of_city_named); what names no place, the trip
// of its day (the one starting that day on a day two share). An untimed
// activity that fits nowhere on a trip's day joins no group. What the walk
// left groups by activities away at most three days apart that no day at
// home parts, with what names no place on their days and the rides at home
// to or from their legs' stations or airports. Trips are answered in input
// order. Reads through `conn` (refund tests, home city). Never fails.
//
// A group with no leg, no ride between two cities and no stay is no trip
// (meals, rides inside a city), unless one of `invoiced_nights` lies
// in a city it names, on one of its days or the day after its last.
DetectionResult detect_trips(util::sqlite::Connection& conn, const std::vector<TripActivity>& activities,
                             const std::vector<InvoicedNight>& invoiced_nights = {});

// Consecutive activities whose dates lie at most `window_days` apart form a
// group; an unreadable date starts a new group. Pure.
std::vector<std::vector<TripActivity>> cluster_by_date_gaps(const std::vector<TripActivity>& activities,
                                                            int window_days);

// A flight (type trimmed: 飞机行程单, flight_ticket, 机票, flight) or a train
// (type untrimmed: train, train_ticket, 火车票, 高铁票).
bool is_transport_activity(const TripActivity& activity);
// The labels and codes of one ticket kind, compared as given (callers trim
// where they must): a flight, a ride-hailing itinerary (网约车行程单,
// ride_hailing_itinerary), a hotel folio (酒店水单, hotel_folio) and a hotel
// invoice (酒店发票, hotel_invoice).
bool is_flight_type(std::string_view ticket_type);
bool is_ride_itinerary_type(std::string_view ticket_type);
bool is_hotel_folio_type(std::string_view ticket_type);
bool is_hotel_invoice_type(std::string_view ticket_type);
// The train types, compared trimmed: the activities the refund test looks at.
bool is_refund_candidate_type(std::string_view ticket_type);
// Minutes after midnight of a time of day ("08:30", "0830", "08:30:00"), or
// none when the text is not one.
std::optional<int> minute_of_day(const OptText& time);

// A hotel ticket type (hotel_folio, hotel_invoice, 酒店发票, 酒店水单; untrimmed).
bool is_hotel_type(std::string_view ticket_type);
// A hotel night of the warehouse or a hotel ticket: its city is where the
// traveller went, never where the trip starts, even when it is home.
bool is_stay_activity(const TripActivity& activity);

}  // namespace kvr::ai::trip_cluster
