// The hotel folio parsers: folio text from a PDF (the structured labelled
// form, or the fixed sequence of layout steps), and recognised OCR text.
#pragma once

#include "pdf_extractor/folio_record.h"

#include <string_view>

namespace kvr::pdf_extractor {

// Parses a folio's text; `file_name_lower` is the lower-cased file name
// (possibly empty), tested for "crown" and "皇冠". Never fails.
ParsedHotelFolio parse_hotel_folio_text(std::string_view text, std::string_view file_name_lower);

// The structured path: "酒店名称: …" lines and a "消费明细:" charge section.
ParsedHotelFolio parse_pdfplumber_folio_text(std::string_view text);

// Parses the general-text OCR result of a folio, one recognised line per line.
ParsedHotelFolio parse_hotel_folio_ocr_text(std::string_view text);

}  // namespace kvr::pdf_extractor
