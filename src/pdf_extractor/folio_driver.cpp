/*
 * Picks the text of a folio PDF and hands it to the folio parser. The script's output is taken
 * whenever it is not empty; otherwise the pages are read from the PDF, and if they hold under 500
 * bytes the document reader is tried and the longer text is kept. A failing script or document
 * reader is only logged, so just the PDF reader can end the run with an error. The lower-case file
 * name goes along to the parser as a layout hint.
 */
#include "pdf_extractor/folio_driver.h"

#include "archive/pdf_file_reader.h"
#include "lib/file_io.h"
#include "lib/os_error.h"
#include "lib/path_text.h"
#include "logger/logger.h"
#include "pdf_extractor/content_stream.h"
#include "pdf_extractor/folio_parser.h"
#include "pdf_extractor/poppler_support.h"
#include "util/substring.h"
#include "util/text.h"

#include <fmt/format.h>

namespace kvr::pdf_extractor {
namespace {

constexpr std::string_view kTag = "[PDF提取-酒店水单]";
// Labels of the two readers in the log lines.
constexpr std::string_view kTextReader = "pdf_text(poppler物理布局)";
constexpr std::string_view kDocReader = "poppler文档(原始顺序)";
constexpr std::string_view kDocTag = "[PDF提取-poppler文档(原始顺序)]";

constexpr auto has_text = util::contains;

std::string tf(bool b) { return b ? "true" : "false"; }

// A path that ends in a separator has no file name and gives an empty string, so no file-name hint
// applies.
std::string lower_file_name(const std::filesystem::path& p) {
  return p.has_filename() ? util::text::to_lower(lib::path_to_text(p.filename())) : std::string();
}

// Way 3: raw-order page text, or the content streams below 100 bytes.
std::expected<std::string, std::string> document_reader_text(const std::filesystem::path& path) {
  // The bytes stay in scope to the end because the content-stream step reads them again.
  auto bytes = lib::read_whole_file(path.native());
  if (!bytes) return std::unexpected("加载PDF失败: " + lib::os_error_text(bytes.error()));
  auto doc = poppler_support::LoadedDocument::from_bytes(*bytes);
  if (!doc) return std::unexpected("加载PDF失败: " + doc.error());
  std::string text;
  for (int i = 0; i < doc->page_count(); ++i) {
    auto page = doc->raw_text(i);
    // A page that fails is logged with its one-based number and skipped, so the other pages still
    // count.
    if (!page) {
      logger::debug(fmt::format("{} 页面 {} 提取失败: {}", kDocTag, i + 1, page.error()));
      continue;
    }
    // The added newline counts towards the limit below: two pages of 40 bytes make 82, still under
    // 100.
    if (!page->empty()) {
      text += *page;
      text += '\n';
    }
  }
  logger::info(fmt::format("{} page::text(raw_order)方法提取了 {} 字符", kDocTag, text.size()));
  if (text.size() < 100) {
    logger::info(fmt::format("{} 页面文本提取内容过少，尝试解析内容流", kDocTag));
    // Replaces the page text outright; comparing lengths is left to extract_hotel_folio_text.
    text = extract_content_stream_text(*bytes);
  }
  return text;
}

}  // namespace

std::expected<std::string, std::string> folio_document_reader_text(const std::filesystem::path& file_path) {
  return document_reader_text(file_path);
}

std::expected<std::string, std::string> extract_hotel_folio_text(const std::filesystem::path& file_path,
                                                                 const ScriptRunnerOptions& script_options) {
  const std::string name = lower_file_name(file_path);
  // Serves the log line only; the parser makes its own layout test.
  const bool crown_mark = has_text(name, "crown") || has_text(name, "皇冠") || has_text(name, "informationfolio");
  logger::info(fmt::format("{} 开始处理，文件名: {}, 皇冠假日文件名标识: {}", kTag, name, tf(crown_mark)));
  logger::info(fmt::format("{} 优先使用 pdfplumber 提取", kTag));
  std::string working;
  // An error and an empty result both leave working empty, which is what starts the next stage.
  if (auto script = run_pdfplumber_extractor(file_path, "crown_plaza", script_options); !script) {
    logger::warn(fmt::format("{} pdfplumber 提取失败: {}，将尝试其他方案", kTag, script.error()));
  } else if (script->empty()) {
    logger::warn(fmt::format("{} pdfplumber 提取结果为空，将尝试其他方案", kTag));
  } else {
    logger::info(fmt::format("{} pdfplumber 提取完成，字符数: {}", kTag, script->size()));
    working = std::move(*script);
  }

  if (working.empty()) {
    auto result = archive::extract_pdf_file(file_path);
    if (!result) return std::unexpected(result.error());
    logger::info(fmt::format("{} {} 提取完成，共 {} 页", kTag, kTextReader, result->pages.size()));
    for (std::size_t i = 0; i < result->pages.size(); ++i) {
      // The newline goes between pages, so the last line of one page and the first of the next do
      // not run together.
      if (i) working += '\n';
      working += result->pages[i].cleaned_text;
    }
    logger::info(fmt::format("{} 合并后文本长度: {} 字符", kTag, working.size()));
    logger::log_lazy(logger::Level::Debug, [&] { return fmt::format("{} {} 原始文本:\n{}", kTag, kTextReader, working); });
    // The limit counts bytes: at three UTF-8 bytes each, 167 Chinese characters already make 501.
    if (working.size() < 500) {
      logger::info(fmt::format("{} {} 提取内容过少 ({} 字符)，尝试使用 {} 备用方案", kTag, kTextReader, working.size(), kDocReader));
      auto fallback = document_reader_text(file_path);
      if (!fallback) {
        logger::warn(fmt::format("{} {} 备用方案失败: {}", kTag, kDocReader, fallback.error()));
      } else {
        logger::info(fmt::format("{} {} 提取完成，字符数: {}", kTag, kDocReader, fallback->size()));
        // Only a strictly longer text replaces the page text; at equal sizes the page text stays.
        if (fallback->size() > working.size()) {
          logger::info(fmt::format("{} 使用 {} 结果替换 {} 结果", kTag, kDocReader, kTextReader));
          working = std::move(*fallback);
        } else {
          logger::info(fmt::format("{} {} 提取内容更少，保留 {} 结果", kTag, kDocReader, kTextReader));
        }
      }
    }
  }

  logger::log_lazy(logger::Level::Debug, [&] {
    return fmt::format("[PDF提取-原始内容] 前500字符: {}", util::text::substr_chars(working, 0, 500));
  });
  logger::log_lazy(logger::Level::Debug, [&] { return "[PDF提取-原始内容-完整] 全部内容:\n" + working; });
  // These words feed the log only. Text without any of them, even empty text, is still returned as
  // a success.
  const std::pair<std::string_view, std::string_view> checks[] = {
      {"包含房费", "房费"},   {"包含洗衣", "洗衣"},   {"包含F#:", "F#:"},
      {"包含FA:", "FA:"}, {"包含Crowne Plaza", "Crowne Plaza"}, {"包含皇冠假日", "皇冠假日"}};
  logger::info(fmt::format("{} 最终提取结果分析:", kTag));
  logger::info(fmt::format("{}   - 总字符数: {}", kTag, working.size()));
  bool any = false;
  for (const auto& [label, word] : checks) {
    const bool found = has_text(working, word);
    any = any || found;
    logger::info(fmt::format("{}   - {}: {}", kTag, label, tf(found)));
  }
  if (!any) logger::warn(fmt::format("{} 警告: 未提取到任何有用的酒店水单信息", kTag));
  return working;
}

std::expected<ParsedHotelFolio, std::string> extract_hotel_folio_pdf(const std::filesystem::path& file_path,
                                                                     const ScriptRunnerOptions& script_options) {
  auto text = extract_hotel_folio_text(file_path, script_options);
  if (!text) return std::unexpected(text.error());
  // The file name lets the parser recognise a Crowne Plaza folio whose text lacks the brand's
  // marks. The temporary string lives until the call returns.
  return parse_hotel_folio_text(*text, lower_file_name(file_path));
}

}  // namespace kvr::pdf_extractor
