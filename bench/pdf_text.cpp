// PDF text on 1,000 generated one-page folio and invoice PDFs:
//   pdf_text_parse         in-process text (poppler) + page cut + folio parse / invoice naming
//   pdf_text_poppler_only  poppler's text call alone, same documents, same run (the baseline)
//   pdf_script             the extraction-script path, on a sample of the documents
#include "pdf_extractor/folio_parser.h"
#include "pdf_extractor/pdf_text.h"
#include "pdf_extractor/poppler_support.h"
#include "pdf_extractor/script_runner.h"
#include "support/bench_support.h"
#include "ticket_classifier/ticket_naming.h"
#include "util/process.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using kvr::bench::Clock;

namespace {

// The bytes are kept in memory so that the two in-process loops do not pay for reading files. The
// path stays because the script run is given a file, and folio picks the parser.
struct Doc {
  fs::path path;
  std::string bytes;
  bool folio;
};

// The duration becomes fractional milliseconds before the division, so nothing is rounded away:
// 2.5 s over 1,000 documents gives 2.5. n must not be zero.
double ms_per_doc(Clock::duration d, std::size_t n) {
  return std::chrono::duration<double, std::milli>(d).count() / static_cast<double>(n);
}

}  // namespace

int main() {
  const kvr::bench::TempDir dir("pdf");
  const fs::path generator = fs::path(KVR_SOURCE_DIR) / "tools" / "pdf_fixtures.py";
  kvr::util::ProcessOptions generate;
  generate.timeout = std::chrono::minutes(10);
  auto gen =
      kvr::util::run_process({"/usr/bin/python3", generator.string(), "--bench", "1000", dir.path().string()}, generate);
  // The process's own error output exists only if it ran, so a failed launch reports gen.error()
  // instead. Either way the benchmark stops before timing anything.
  if (!gen || !gen->succeeded())
    kvr::bench::die("generating the PDFs failed: " + (gen ? gen->standard_error : gen.error()));
  std::vector<Doc> docs;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    // The file name prefix alone decides the kind: whatever does not start with "folio" goes
    // through invoice naming.
    docs.push_back({e.path(), ss.str(), e.path().filename().string().starts_with("folio")});
  }
  // Directory iteration has no specified order. Sorting by path fixes which ten documents form the
  // script sample.
  std::sort(docs.begin(), docs.end(), [](const Doc& a, const Doc& b) { return a.path < b.path; });

  // Warm-up: the first load reads poppler-data.
  (void)kvr::pdf_extractor::pdf_plain_text(docs.front().bytes);

  // Every timed loop adds its result sizes here and the total is printed, so the work has a
  // visible use and two runs over the same documents can be compared.
  std::size_t sink = 0;
  auto t0 = Clock::now();
  for (const auto& d : docs) {
    auto text = kvr::pdf_extractor::pdf_plain_text(d.bytes);
    sink += text ? text->size() : 0;
  }
  const auto poppler_only = Clock::now() - t0;

  t0 = Clock::now();
  for (const auto& d : docs) {
    auto r = kvr::pdf_extractor::extract_pdf_document(d.bytes, d.path.string(), d.path.filename().string(), true);
    // A skipped document still counts in the divisor docs.size(), so failures would make the
    // average look faster; the checksum drops with them.
    if (!r || r->pages.empty()) continue;
    const std::string& text = r->pages.front().cleaned_text;
    if (d.folio) {
      sink += kvr::pdf_extractor::parse_hotel_folio_text(text, "folio.pdf").charges.size();
    } else {
      sink += kvr::ticket_classifier::generate_ticket_file_name(0, text, "invoice.pdf", std::nullopt).size();
    }
  }
  const auto text_parse = Clock::now() - t0;

  // The sample is the first ten documents in path order, so docs must hold at least ten. Its
  // figure is divided by this count, not by docs.size().
  const std::size_t script_sample = 10;
  t0 = Clock::now();
  for (std::size_t i = 0; i < script_sample; ++i) {
    auto r = kvr::pdf_extractor::run_pdfplumber_extractor(docs[i].path, "crown_plaza");
    sink += r ? r->size() : 0;
  }
  const auto script = Clock::now() - t0;

  fmt::print(stderr, "({} documents, checksum {})\n", docs.size(), sink);
  std::fflush(stderr);
  kvr::bench::print_figure("pdf_text_parse", ms_per_doc(text_parse, docs.size()), 3, "ms/document");
  kvr::bench::print_figure("pdf_text_poppler_only", ms_per_doc(poppler_only, docs.size()), 3, "ms/document");
  kvr::bench::print_figure("pdf_script", ms_per_doc(script, script_sample), 1, "ms/document");
  return 0;
}
