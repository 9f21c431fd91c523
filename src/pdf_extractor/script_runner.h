// Runs the PDF-text extraction script (scripts/pdfplumber_extractor.py) on a
// folio PDF and turns its one JSON object into folio text.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvr::pdf_extractor {

struct ScriptRunnerOptions {
  // The interpreter; /usr/bin/python3 when it exists (the one with Debian's
  // pdfminer), otherwise "python3" from the search path.
  std::optional<std::string> interpreter;
  // A script that runs longer is killed with its process group and reported
  // as a failed wait.
  std::chrono::milliseconds timeout{60'000};
  // Replaces the search (tests).
  std::optional<std::filesystem::path> script_path;
};

// Candidate script locations in search order: beside the program
// (<exe dir>/scripts, <exe dir>/../Resources/scripts), and in a development
// tree only, the working directory's src/scripts and scripts.
std::vector<std::filesystem::path> pdfplumber_script_candidates();

// Runs the script with the PDF path (passed as raw bytes) and `mode`. Blocks
// until the script ends or the timeout passes; call it on a blocking worker.
// Errors are the Chinese texts of the script runner; nothing is logged for them.
std::expected<std::string, std::string> run_pdfplumber_extractor(const std::filesystem::path& pdf_path,
                                                                  std::string_view mode,
                                                                  const ScriptRunnerOptions& options = {});

// Turns the script's standard output into the folio text (steps after the
// process ran); exposed for its tests.
std::expected<std::string, std::string> pdfplumber_output_to_text(std::string_view standard_output);

}  // namespace kvr::pdf_extractor
