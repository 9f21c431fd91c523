/*
 * Writes small PDFs by hand as byte strings. The make functions list the object bodies in number
 * order, with references such as "4 0 R" written to match, and assemble_pdf adds the numbers, the
 * cross-reference table and the trailer. An object's place in the list is therefore its number,
 * and inserting or moving one means changing the references to those after it. Text lines pass
 * through ucs2_hex into a content stream, and write_temp_file puts finished bytes on disk.
 */
#include "support/pdf_content_fixture.h"

#include "util/utf8.h"

#include <fmt/format.h>

#include <fstream>
#include <unistd.h>

namespace kvr::test_support {
namespace {

// The file around numbered objects (1 is the catalog): header, xref, trailer.
std::string assemble_pdf(const std::vector<std::string>& objects, std::string_view trailer_extra = {}) {
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // The offset is taken before the object is appended, so it points at the "N 0 obj" line; the
    // first is 9, the length of the header line.
    offsets.push_back(out.size());
    out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  const std::size_t xref = out.size();
  // The count is one more than the objects because entry 0 heads the free list. Entries must be
  // exactly 20 bytes long, so the space before the newline has to stay.
  out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  for (auto off : offsets) out += fmt::format("{:010} 00000 n \n", off);
  out += fmt::format("trailer\n<</Size {}/Root 1 0 R{}>>\nstartxref\n{}\n%%EOF\n", objects.size() + 1, trailer_extra,
                     xref);
  return out;
}

// UTF-8 text as the big-endian UCS-2 hex string UniGB-UCS2-H reads.
std::string ucs2_hex(std::string_view text) {
  std::string out = "<";
  for (std::size_t i = 0; i < text.size();) {
    // The loop head has no step, so the loop relies on decode to move i past what it read.
    const char32_t c = util::utf8::decode(text, i).value_or(util::utf8::kReplacement);
    // One unit of four hex digits per character: "A" becomes 0041 and 北 becomes 5317. A code point
    // above FFFF would take more digits and shift the units after it, so the replacement character
    // stands in for it.
    out += fmt::format("{:04X}", static_cast<unsigned>(c > 0xFFFF ? util::utf8::kReplacement : c));
  }
  return out + ">";
}

// The non-embedded STSong-Light CID font, as e-invoices write it.
constexpr std::string_view kSongFont =
    "<</Type/Font/Subtype/Type0/BaseFont/STSong-Light/Encoding/UniGB-UCS2-H/DescendantFonts["
    "<</Type/Font/Subtype/CIDFontType0/BaseFont/STSong-Light/CIDSystemInfo<</Registry(Adobe)"
    "/Ordering(GB1)/Supplement 0>>/FontDescriptor<</Type/FontDescriptor/FontName/STSong-Light"
    "/Flags 6/FontBBox[-25 -254 1000 880]/ItalicAngle 0/Ascent 752/Descent -271/CapHeight 737"
    "/StemV 58>>/DW 1000>>]>>";

std::string text_lines_content(const std::vector<std::string>& lines, int x, int y) {
  // TL sets the line spacing that T* moves down by: with y at 780 the second line sits at 764.
  std::string content = fmt::format("BT /F1 10 Tf 16 TL {} {} Td", x, y);
  for (const auto& line : lines) content += " " + ucs2_hex(line) + " Tj T*";
  return content + " ET";
}

std::string stream_object(std::string_view dict_extra, std::string_view bytes) {
  // Length also counts the newline written after the bytes, so 5 bytes give Length 6.
  return fmt::format("<<{}/Length {}>>\nstream\n{}\nendstream", dict_extra, bytes.size() + 1, bytes);
}

}  // namespace

std::string make_content_pdf(const std::vector<FixturePage>& pages) {
  // Objects: 1 catalog, 2 pages, 3 font, then per page: page object, content stream.
  std::vector<std::string> objects;
  std::string kids;
  // Two pages give "4 0 R 6 0 R ", with objects 5 and 7 as their streams.
  for (std::size_t i = 0; i < pages.size(); ++i) kids += fmt::format("{} 0 R ", 4 + 2 * i);
  objects.push_back("<</Type/Catalog/Pages 2 0 R>>");
  objects.push_back(fmt::format("<</Type/Pages/Kids[{}]/Count {}>>", kids, pages.size()));
  objects.push_back("<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>");
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const std::size_t page_obj = 4 + 2 * i, content_obj = page_obj + 1;
    std::string contents;
    switch (pages[i].contents) {
      case FixturePage::Contents::Stream: contents = fmt::format("/Contents {} 0 R", content_obj); break;
      // The last object is 3 + 2 * pages, so number 999 stays unused up to 497 pages.
      case FixturePage::Contents::Dangling: contents = "/Contents 999 0 R"; break;
      case FixturePage::Contents::NotAStream: contents = "/Contents 42"; break;
    }
    objects.push_back(fmt::format("<</Type/Page/Parent 2 0 R/MediaBox[0 0 300 300]/Resources<</Font<</F1 3 0 R>>>>{}>>",
                                  contents));
    // Added even when the page does not point at it, so that the 4 + 2 * i numbering holds for the
    // pages after it.
    objects.push_back(fmt::format("<</Length {}>>\nstream\n{}\nendstream", pages[i].content.size() + 1, pages[i].content));
  }
  return assemble_pdf(objects);
}

// The picture becomes a single row of grey pixels, as wide as it has bytes, which the cm matrix
// stretches over 515 by 762 points. Q restores the matrix before the mark is drawn, so the text is
// not stretched with it.
std::string make_scan_pdf(std::string_view picture, const std::vector<std::string>& mark_lines) {
  // The picture fills the page; the mark sits in its lower corner.
  const std::string content =
      "q 515 0 0 762 40 40 cm /Im1 Do Q" + (mark_lines.empty() ? std::string() : " " + text_lines_content(mark_lines, 420, 30));
  const std::vector<std::string> objects = {
      "<</Type/Catalog/Pages 2 0 R>>", "<</Type/Pages/Kids[4 0 R]/Count 1>>", std::string(kSongFont),
      "<</Type/Page/Parent 2 0 R/MediaBox[0 0 595 842]/Resources<</Font<</F1 3 0 R>>/XObject<</Im1 6 0 R>>>>"
      "/Contents 5 0 R>>",
      stream_object("", content),
      stream_object(fmt::format("/Type/XObject/Subtype/Image/Width {}/Height 1/ColorSpace/DeviceGray"
                                "/BitsPerComponent 8",
                                picture.size()),
                    picture)};
  return assemble_pdf(objects);
}

std::string make_text_pdf(const std::vector<std::string>& lines, std::string_view rendered_at) {
  const std::string content = text_lines_content(lines, 60, 780);
  std::vector<std::string> objects = {"<</Type/Catalog/Pages 2 0 R>>", "<</Type/Pages/Kids[4 0 R]/Count 1>>",
                                      std::string(kSongFont),
                                      "<</Type/Page/Parent 2 0 R/MediaBox[0 0 595 842]/Resources<</Font<</F1 3 0 R>>>>"
                                      "/Contents 5 0 R>>",
                                      stream_object("", content)};
  // Without a date the bytes depend on the lines alone, so equal lines give equal files.
  if (rendered_at.empty()) return assemble_pdf(objects);
  // As a page that renders the document on request writes it: its own
  // creation date and file identifier each time.
  std::string id;
  for (unsigned char c : rendered_at) id += fmt::format("{:02X}", c);
  // Goes last, as object 6, so the references above keep their numbers and objects.size() is its
  // number in the trailer.
  objects.push_back(fmt::format("<</Producer(kvr-test renderer)/CreationDate(D:{})>>", rendered_at));
  return assemble_pdf(objects, fmt::format("/Info {} 0 R/ID[<{}><{}>]", objects.size(), id, id));
}

std::filesystem::path write_temp_file(const std::string& name, const std::string& bytes) {
  // Made on the first call and kept for the process; the process id keeps test programs that run
  // side by side apart.
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / fmt::format("kvr-test-{}", ::getpid());
    std::filesystem::create_directories(d);
    return d;
  }();
  const auto path = dir / name;
  // The temporary stream closes at the end of this statement, so the bytes are handed over before
  // the path is returned. A file of the same name is replaced.
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

}  // namespace kvr::test_support
