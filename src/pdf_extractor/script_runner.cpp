/*
 * Finds the pdfplumber script, runs it on a PDF with a time limit and turns its JSON output into
 * plain text. A run goes through the path search, the process start, checks on how the process
 * ended and then the output converter; the first failing step ends it with an error message. The
 * converter needs no process, so it can also be called by itself on output already at hand.
 */
#include "pdf_extractor/script_runner.h"

#include "lib/path_text.h"
#include "logger/logger.h"
#include "util/process.h"
#include "util/utf8.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <system_error>
#include <unistd.h>

namespace kvr::pdf_extractor {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kScriptName = "pdfplumber_extractor.py";

std::optional<fs::path> own_executable() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// The pointer leads into o, so it is valid while o lives unchanged. A missing key and a value that
// is not a string both give null.
const std::string* string_member(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

}  // namespace

// The order is the search order, and paths are listed without checking that they exist. For
// /opt/app/bin/tool the first two folders are /opt/app/bin/scripts and /opt/app/Resources/scripts.
std::vector<fs::path> pdfplumber_script_candidates() {
  std::vector<fs::path> out;
  if (auto exe = own_executable(); exe && exe->has_parent_path()) {
    const fs::path dir = exe->parent_path();
    out.push_back(dir / "scripts" / kScriptName);
    // The root folder is its own parent, so it gets no second path.
    if (dir.has_parent_path() && dir.parent_path() != dir) out.push_back(dir.parent_path() / "Resources" / "scripts" / kScriptName);
  }
#ifdef KVR_DEV_TREE_SCRIPTS
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (!ec) {
    out.push_back(cwd / "src" / "scripts" / kScriptName);
    out.push_back(cwd / "scripts" / kScriptName);
  }
#endif
  return out;
}

std::expected<std::string, std::string> pdfplumber_output_to_text(std::string_view standard_output) {
  // The JSON parser throws on bytes that are not valid UTF-8, so the output is made valid first.
  const std::string out = util::utf8::to_valid(standard_output);
  logger::log_lazy(logger::Level::Debug, [&] { return "[PDF提取-pdfplumber] 脚本输出: " + out; });
  nlohmann::json v;
  try {
    v = nlohmann::json::parse(out);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(fmt::format("解析 pdfplumber 输出失败: {}", e.what()));
  }
  // The object test must come first, since looking up a key with [] on another type throws. A
  // success value that is not a boolean counts as failure.
  const bool ok = v.is_object() && v.contains("success") && v["success"].is_boolean() && v["success"].get<bool>();
  if (!ok) {
    const std::string* error = v.is_object() ? string_member(v, "error") : nullptr;
    return std::unexpected("pdfplumber 提取失败: " + (error ? *error : std::string("未知错误")));
  }
  std::string result;
  if (const std::string* raw = string_member(v, "raw_text")) {
    // Raw text with one of these marks is passed on as it is, with no labelled lines put before
    // it.
    if (raw->find("F#:") != std::string::npos || raw->find("NL:") != std::string::npos ||
        raw->find("FA:") != std::string::npos) {
      logger::debug("[PDF提取-pdfplumber] 原始文本包含编码数据，使用原始文本");
      result = *raw;
    } else {
      std::vector<std::string> lines;
      const std::pair<const char*, const char*> fields[] = {
          {"hotel_name", "酒店名称: "},   {"folio_number", "水单号: "},    {"room_number", "房号: "},
          {"guest_name", "客人姓名: "},   {"check_in_date", "入住日期: "}, {"check_out_date", "离店日期: "},
          {"total_amount", "总金额: "}};
      for (const auto& [key, label] : fields)
        if (const std::string* s = string_member(v, key)) lines.push_back(label + *s);
      if (auto it = v.find("charges"); it != v.end() && it->is_array()) {
        lines.emplace_back("消费明细:");
        for (const auto& c : *it) {
          if (!c.is_object()) continue;
          const std::string *d = string_member(c, "date"), *desc = string_member(c, "description"),
                            *a = string_member(c, "amount");
          // All three must be strings: a charge with a numeric amount gives no line.
          if (d && desc && a) lines.push_back(*d + " " + *desc + " " + *a);
        }
      }
      lines.emplace_back("\n原始文本:");
      lines.push_back(*raw);
      for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) result += '\n';
        result += lines[i];
      }
    }
  } else if (const std::string* text = string_member(v, "text")) {
    // Used when raw_text is missing or not a string. With neither member the result is an empty
    // text, not an error.
    result = *text;
  }
  logger::info(fmt::format("[PDF提取-pdfplumber] 提取完成，字符数: {}", result.size()));
  return result;
}

std::expected<std::string, std::string> run_pdfplumber_extractor(const fs::path& pdf_path, std::string_view mode,
                                                                  const ScriptRunnerOptions& options) {
  logger::info("[PDF提取-pdfplumber] 开始提取: " + lib::path_to_text(pdf_path));
  std::optional<fs::path> script = options.script_path;
  if (!script) {
    for (const auto& c : pdfplumber_script_candidates()) {
      if (path_exists(c)) {
        script = c;
        break;
      }
    }
  }
  if (!script) return std::unexpected("无法找到 pdfplumber_extractor.py 脚本");
  logger::debug("[PDF提取-pdfplumber] 脚本路径: " + lib::quoted_path(*script));
  // A path given in the options skips the search above, so its existence is checked here.
  if (!path_exists(*script)) return std::unexpected("pdfplumber 脚本不存在: " + lib::quoted_path(*script));
  logger::debug("[PDF提取-pdfplumber] 脚本路径: " + lib::path_to_text(*script));

  std::string interpreter = options.interpreter.value_or(::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3");
  // Paths go to the script as their raw bytes; only the log shows a lossy form.
  const std::vector<std::string> argv = {interpreter, script->native(), pdf_path.native(), "--mode", std::string(mode),
                                         "--output", "json"};
  util::ProcessOptions po;
  po.timeout = options.timeout;
  auto run = util::run_process(argv, po);
  if (!run) return std::unexpected("执行 pdfplumber 脚本失败: " + run.error());
  // The time-out is tested before the signal, so a run stopped at the limit is reported as such
  // even if a signal is also set. A count of 1500 is shown as 1.5.
  if (run->timed_out)
    return std::unexpected(fmt::format("执行 pdfplumber 脚本失败: 脚本运行超过 {} 秒，已终止", options.timeout.count() / 1000.0));
  if (run->signal) return std::unexpected(fmt::format("执行 pdfplumber 脚本失败: 脚本被信号 {} 终止", *run->signal));
  if (run->exit_code != 0) return std::unexpected("pdfplumber 脚本执行失败: " + util::utf8::to_valid(run->standard_error));
  return pdfplumber_output_to_text(run->standard_output);
}

}  // namespace kvr::pdf_extractor
