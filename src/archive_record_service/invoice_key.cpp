/*
 * Builds comparison keys from a document's text and decides whether two keys name one document,
 * for invoices, air itineraries and hotel folios. The itinerary functions build on the invoice
 * ones: their key starts as an invoice key, and numbered itineraries end in same_invoice after
 * stricter checks. A key without its number matches nothing, not even its own copy, except that
 * older itineraries fall back to ticket number and flights.
 */
#include "archive_record_service/invoice_key.h"

#include "db/invoice_identity.h"
#include "pdf_extractor/flight_record.h"
#include "pdf_extractor/folio_parser.h"
#include "ticket_classifier/document_text.h"
#include "ticket_classifier/ticket_naming.h"
#include "util/regex.h"
#include "util/text.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace kvr::archive_record_service {
namespace {

// A typed row holds a reversal's total negative.
bool is_reversal(const InvoiceKey& k) {
  // The sign alone is enough: a key with reversal false and amount "-50.00" can match one whose
  // flag is set.
  return k.reversal || (k.amount && util::text::trim(*k.amount).starts_with("-"));
}

std::string trimmed_number(const InvoiceKey& k) { return k.number ? std::string(util::text::trim(*k.number)) : ""; }

}  // namespace

InvoiceKey invoice_key_in_text(std::string_view text) {
  // Filled by position: code, number and amount share one type, so a swap here would still
  // compile.
  InvoiceKey k{ticket_classifier::own_invoice_code_in_text(text), ticket_classifier::own_invoice_number_in_text(text),
               ticket_classifier::invoice_total_in_text(text), ticket_classifier::is_red_reversal_text(text)};
  // The railway's e-invoice prints its total as the fare.
  if (!k.amount && ticket_classifier::is_railway_einvoice_text(text))
    if (auto fare = ticket_classifier::train_fare_in_text(text)) k.amount = ticket_classifier::format_amount_text(*fare);
  return k;
}

bool has_invoice_number(const InvoiceKey& key) { return !trimmed_number(key).empty(); }

bool same_invoice(const InvoiceKey& a, const InvoiceKey& b) {
  if (!has_invoice_number(a) || !has_invoice_number(b)) return false;
  if (db::invoice_code_key(a.code, a.number) != db::invoice_code_key(b.code, b.number)) return false;
  if (is_reversal(a) != is_reversal(b)) return false;
  // Number, code and sign agree by now, so an amount missing on either side does not part the two.
  if (!a.amount || !b.amount) return true;
  return ticket_classifier::format_amount_text(*a.amount) == ticket_classifier::format_amount_text(*b.amount);
}

InvoiceKey air_itinerary_key_in_text(std::string_view text) {
  InvoiceKey k = invoice_key_in_text(text);
  // Replaces the invoice total even when no total is found; same_air_itinerary then matches the
  // key with nothing.
  k.amount = pdf_extractor::match_field_patterns_in_lines({std::string(text)});
  if (!has_invoice_number(k) && ticket_classifier::is_older_air_itinerary_text(text)) {
    k.ticket_number = pdf_extractor::eticket_number_in_text(text);
    if (const auto flights = pdf_extractor::flights_in_text(text); !flights.empty())
      k.flights = fmt::format("{}", fmt::join(flights, ","));
  }
  return k;
}

bool same_air_itinerary(const InvoiceKey& a, const InvoiceKey& b) {
  // Tested first, so the leniency of same_invoice towards a missing amount never reaches
  // itineraries.
  if (!a.amount || !b.amount) return false;
  if (!has_invoice_number(a) && !has_invoice_number(b)) {
    // Two older itineraries, each known by its e-ticket number and flights.
    if (!a.ticket_number || !b.ticket_number || *a.ticket_number != *b.ticket_number) return false;
    if (!a.flights || !b.flights || *a.flights != *b.flights) return false;
    return is_reversal(a) == is_reversal(b) &&
           ticket_classifier::format_amount_text(*a.amount) == ticket_classifier::format_amount_text(*b.amount);
  }
  // At least one side has a number here; a numbered itinerary never matches an unnumbered one.
  if (!has_invoice_number(a) || !has_invoice_number(b)) return false;
  // The code belongs to the key only beside an 8-digit number; any other
  // number is the whole key whatever code a reading shows.
  const std::string number = trimmed_number(a);
  // Codes are cleared on copies, so a 20-digit number read with a code on one side only can still
  // match.
  if (number.size() != 8) {
    InvoiceKey x = a, y = b;
    x.code = y.code = std::nullopt;
    return same_invoice(x, y);
  }
  auto read = [](const InvoiceKey& k) { return k.code && !util::text::trim(*k.code).empty(); };
  return read(a) && read(b) && same_invoice(a, b);
}

FolioKey folio_key_in_text(std::string_view text) {
  auto f = pdf_extractor::parse_hotel_folio_text(text, "");
  return {std::move(f.folio_number), std::move(f.hotel_name), std::move(f.check_in_date), std::move(f.check_out_date)};
}

bool same_folio(const FolioKey& a, const FolioKey& b) {
  // Absent and blank both become "", so two folios that lack a hotel agree on it, while a hotel on
  // one side only parts them.
  auto trimmed = [](const std::optional<std::string>& v) { return v ? std::string(util::text::trim(*v)) : ""; };
  if (trimmed(a.folio_number).empty() || trimmed(b.folio_number).empty()) return false;
  return trimmed(a.folio_number) == trimmed(b.folio_number) && trimmed(a.hotel_name) == trimmed(b.hotel_name) &&
         trimmed(a.check_in) == trimmed(b.check_in) && trimmed(a.check_out) == trimmed(b.check_out);
}

}  // namespace kvr::archive_record_service
