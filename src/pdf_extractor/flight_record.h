// Operations on a parsed flight record: whether a parse is worth saving, how
// one parse completes another, the shared total-amount search, and the route
// markers of travel-agency flight rows. Plain functions, no shared state.
#pragma once

#include "pdf_extractor/parsed_flight.h"
#include "pdf_extractor/text_helpers.h"  // split_document_lines

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvr::pdf_extractor {

// Present and not empty after trimming Unicode white space.
bool flight_field_filled(const std::optional<std::string>& field);

// True when the passenger and one of origin / destination / flight number are
// filled, or both the ticket number and the total amount are.
bool flight_record_is_usable(const ParsedFlightTicket& record);

// Every field of `target` that is not filled takes an untrimmed copy of the
// same field of `source` when that one is filled. The six travel-agency fields
// (booking code to sales person) are never taken over.
void fill_missing_flight_fields(ParsedFlightTicket& target, const ParsedFlightTicket& source);

// The total amount of a document: three groups of total patterns tried group
// by group over the non-blank texts (each normalised with
// collapse_spaces_and_tabs); capture 1 of the first hit with "," removed and
// trimmed. Absent when nothing matches.
std::optional<std::string> match_field_patterns_in_lines(const std::vector<std::string>& texts);

// The digits after the first 电子客票号码 label, where they are 1 to 19 ASCII
// digits; absent otherwise.
std::optional<std::string> eticket_number_in_text(std::string_view text);

// The flights an itinerary's text prints, in their order: each flight's
// number (two capitals or a capital and a digit, then three or four digits,
// written together or apart: 「MU5331」, 「MU 5331」) with the first day
// among the three words after it on its line (its class, then 08APR or
// 2026-04-08), written "MU5331/04-08" by the month and day
// date_utils::document_month_day reads. A number without a day after it is
// no flight.
std::vector<std::string> flights_in_text(std::string_view text);

// A flight as a stored flight row holds it, written as flights_in_text
// writes one; none where its number or day does not read.
std::optional<std::string> flight_of_row(std::string_view flight_number, std::string_view departure_date);

// True when the first word is VIA, EXTRA, 1., 2., 3., STOP or DIRECT (ASCII
// letters compared without case). `words` must not be empty.
bool first_word_is_route_marker(const std::vector<std::string_view>& words);

// The maximal runs of characters that are not Unicode White_Space.
std::vector<std::string_view> split_white_space_words(std::string_view text);

}  // namespace kvr::pdf_extractor
