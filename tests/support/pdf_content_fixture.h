// A tiny hand-written PDF writer for exact content-stream cases: each page
// gets the given (uncompressed) content stream, or a broken form of it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kvr::test_support {

struct FixturePage {
  enum class Contents { Stream, Dangling, NotAStream };
  std::string content;  // the content stream bytes (Contents::Stream)
  Contents contents = Contents::Stream;
};

// The bytes of a PDF whose pages carry the given contents (Helvetica as /F1).
std::string make_content_pdf(const std::vector<FixturePage>& pages);

// Writes `bytes` to a fresh file under the test's temporary directory.
std::filesystem::path write_temp_file(const std::string& name, const std::string& bytes);

}  // namespace kvr::test_support
