// The per-file state of the extraction stage and its type paths, each in a
// file of its own. Internal to the archive pipeline.
#pragma once

#include "archive_record_service/ticket_copies.h"
#include "baidu_ocr/client.h"
#include "baidu_ocr/records.h"
#include "baidu_ocr/recognize_file.h"
#include "lib/app_handle.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kvr::archive_pipeline {

using TicketType = baidu_ocr::TicketType;

// "酒店发票", "酒店水单", ... "其他票据".
std::string_view ticket_type_display_name(TicketType type);

// A re-typing of the file in hand: its former display name and the rule.
struct TypeCorrection {
  std::string old_type;
  std::string rule;
};

struct TicketFileContext {
  std::size_t position = 0;  // 0-based
  std::size_t total = 0;
  std::filesystem::path local_path;
  std::string email_record_id;
  std::string file_name;
  TicketType ticket_type = TicketType::Other;
  std::string type_display_name;
  std::optional<std::string> ticket_record_id;
  std::string content;  // the bytes, for the types that need them
  std::optional<TypeCorrection> type_correction;
  // The earlier ticket a duplicate check kept for this file's document: the
  // ticket made for the file went, and the file is that ticket's copy.
  std::optional<archive_record_service::CopiedTicket> copy_of;
  std::optional<std::string> hotel_name_hint;
  std::uint32_t progress = 0;
  // The first row of the file that the database could not write: the mail
  // is archived again.
  std::optional<std::string> store_error;
};

// Notes a row of the file that could not be stored: one the database could
// not write (a full disk or database, an I/O error) becomes its store_error;
// a value the store refuses (a duplicate, a clash) stays that row's outcome.
void note_row_failure(TicketFileContext& ctx, const std::string& error);

// A path's result: the text with its method label, or the error.
struct ExtractionOutcome {
  bool ok = false;
  std::string text;
  std::string method;
  std::string error;
  static ExtractionOutcome success(std::string text, std::string method) {
    return {true, std::move(text), std::move(method), {}};
  }
  static ExtractionOutcome failure(std::string error) { return {false, {}, {}, std::move(error)}; }
};

// The type paths.
ExtractionOutcome run_hotel_invoice_path(TicketFileContext& ctx, baidu_ocr::BaiduOcrClient& ocr);
ExtractionOutcome run_hotel_folio_path(TicketFileContext& ctx, baidu_ocr::BaiduOcrClient& ocr);
ExtractionOutcome run_ride_invoice_path(TicketFileContext& ctx, baidu_ocr::BaiduOcrClient& ocr);
ExtractionOutcome run_ride_itinerary_path(TicketFileContext& ctx, baidu_ocr::BaiduOcrClient& ocr);
ExtractionOutcome run_flight_path(TicketFileContext& ctx, baidu_ocr::BaiduOcrClient& ocr, bool ocr_available);
ExtractionOutcome run_other_ticket_path(TicketFileContext& ctx, baidu_ocr::BaiduOcrClient& ocr);

// Saves the hotel invoice of the ticket re-typed as one (nothing without
// fields or a ticket row).
void save_corrected_hotel_invoice(TicketFileContext& ctx, const baidu_ocr::VatInvoiceResult& result);
// The ticket row's manual-edit flag (false without a row or on an error).
bool ticket_is_manually_edited(const TicketFileContext& ctx);

// The steps after every path: hotel-name hint, late re-typing, naming and
// the persistence of a re-typing.
void derive_hotel_name_hint(TicketFileContext& ctx);
void correct_and_name_ticket(TicketFileContext& ctx, baidu_ocr::BaiduOcrClient& ocr, const ExtractionOutcome& outcome);

// Structured rows from recognised text.
void save_train_ticket_from_text(TicketFileContext& ctx, const std::string& text);
void save_dining_invoice_from_text(TicketFileContext& ctx, const std::string& text);

// The hotel clean-up that ends every stage call with files.
void run_hotel_cleanup(const lib::AppHandlePtr& app, const std::string& server_name);

}  // namespace kvr::archive_pipeline
