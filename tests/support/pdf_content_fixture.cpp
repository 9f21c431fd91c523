#include "support/pdf_content_fixture.h"

#include <fmt/format.h>

#include <fstream>
#include <unistd.h>

namespace kvr::test_support {

std::string make_content_pdf(const std::vector<FixturePage>& pages) {
  // Objects: 1 catalog, 2 pages, 3 font, then per page: page object, content stream.
  std::vector<std::string> objects;
  std::string kids;
  for (std::size_t i = 0; i < pages.size(); ++i) kids += fmt::format("{} 0 R ", 4 + 2 * i);
  objects.push_back("<</Type/Catalog/Pages 2 0 R>>");
  objects.push_back(fmt::format("<</Type/Pages/Kids[{}]/Count {}>>", kids, pages.size()));
  objects.push_back("<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>");
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const std::size_t page_obj = 4 + 2 * i, content_obj = page_obj + 1;
    std::string contents;
    switch (pages[i].contents) {
      case FixturePage::Contents::Stream: contents = fmt::format("/Contents {} 0 R", content_obj); break;
      case FixturePage::Contents::Dangling: contents = "/Contents 999 0 R"; break;
      case FixturePage::Contents::NotAStream: contents = "/Contents 42"; break;
    }
    objects.push_back(fmt::format("<</Type/Page/Parent 2 0 R/MediaBox[0 0 300 300]/Resources<</Font<</F1 3 0 R>>>>{}>>",
                                  contents));
    objects.push_back(fmt::format("<</Length {}>>\nstream\n{}\nendstream", pages[i].content.size() + 1, pages[i].content));
  }
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  const std::size_t xref = out.size();
  out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  for (auto off : offsets) out += fmt::format("{:010} 00000 n \n", off);
  out += fmt::format("trailer\n<</Size {}/Root 1 0 R>>\nstartxref\n{}\n%%EOF\n", objects.size() + 1, xref);
  return out;
}

std::filesystem::path write_temp_file(const std::string& name, const std::string& bytes) {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / fmt::format("kvr-test-{}", ::getpid());
    std::filesystem::create_directories(d);
    return d;
  }();
  const auto path = dir / name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

}  // namespace kvr::test_support
