// The last-resort folio text: strings shown by the page content streams, and
// on a page that shows almost nothing but carries coded folio data ("F#:",
// "NL:", "FA:" ...), that data written as labelled field lines.
#pragma once

#include <string>
#include <string_view>

namespace kvr::pdf_extractor {

// Reads the PDF held in `pdf_bytes` page by page (qpdf); every readable page
// contributes its text and one line feed, an unreadable page nothing. Never
// fails: a file qpdf cannot open gives the empty text.
std::string extract_content_stream_text(std::string_view pdf_bytes);

// The text of one page's decoded content bytes (without the final line feed).
std::string content_stream_page_text(std::string_view content);

}  // namespace kvr::pdf_extractor
