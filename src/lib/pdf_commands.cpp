/*
 * Serves PDF extraction to callers of the command registry: each handler reads its argument, runs
 * the archive reader and returns JSON. A bad argument ends any handler before extraction starts.
 * An extraction error fails a single-file command, while the batch records it and goes on.
 */
#include "lib/pdf_commands.h"

#include "archive/pdf_file_reader.h"
#include "lib/args.h"
#include "logger/logger.h"

#include <fmt/format.h>

namespace kvr::lib {
namespace {

using nlohmann::ordered_json;

CommandResult text_only(const CommandCall& call) {
  Args a(call.name, call.args);
  auto path = a.required<std::string>("filePath");
  if (!path) return std::unexpected(path.error());
  logger::info("[命令] 提取PDF纯文本: " + *path);
  auto r = archive::extract_pdf_file(*path);
  if (!r) return std::unexpected(r.error());
  std::string text;
  // Each page adds a newline, even an empty or last one: pages "a" and "b" give "a\nb\n", and no
  // pages give an empty string.
  for (const auto& page : r->pages) text += page.cleaned_text + "\n";
  return ordered_json(text);
}

CommandResult content(const CommandCall& call) {
  Args a(call.name, call.args);
  auto path = a.required<std::string>("filePath");
  if (!path) return std::unexpected(path.error());
  logger::info("[命令] 提取PDF内容: " + *path);
  auto r = archive::extract_pdf_file(*path);
  if (!r) return std::unexpected(r.error());
  return pdf_extractor::pdf_extract_result_to_json(*r);
}

CommandResult batch(const CommandCall& call) {
  Args a(call.name, call.args);
  auto paths = a.required<std::vector<std::string>>("filePaths");
  if (!paths) return std::unexpected(paths.error());
  logger::info(fmt::format("[命令] 批量提取PDF内容，共 {} 个文件", paths->size()));
  ordered_json out = ordered_json::array();
  for (const auto& path : *paths) {
    auto r = archive::extract_pdf_file(path);
    ordered_json outcome = ordered_json::object();
    if (r)
      outcome["Ok"] = pdf_extractor::pdf_extract_result_to_json(*r);
    else
      outcome["Err"] = r.error();
    // Pairs in an array keep the request's order and its duplicates: a path given twice is
    // extracted twice and yields two entries.
    out.push_back(ordered_json::array({path, std::move(outcome)}));
  }
  return out;
}

}  // namespace

void register_pdf_commands(CommandRegistry& registry) {
  registry.add("extract_pdf_text_only", text_only);
  registry.add("extract_pdf_content", content);
  registry.add("batch_extract_pdf", batch);
}

}  // namespace kvr::lib
