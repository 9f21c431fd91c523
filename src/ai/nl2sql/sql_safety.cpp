#include "ai/nl2sql/sql_safety.h"

#include "logger/logger.h"
#include "util/regex.h"
#include "util/text.h"

#include <array>

namespace kvr::ai::nl2sql {

namespace {

struct NamedPattern {
  const char* name;
  const char* pattern;
};

// `replace` is refused as a statement (REPLACE INTO) but allowed as the
// string function, so the amount idiom CAST(REPLACE(x, ',', '') AS REAL) runs;
// the read-only connection refuses every write whatever the text says.
constexpr std::array<NamedPattern, 13> kForbidden{{
    {"SQL_INSERT", R"(\binsert\b)"},
    {"SQL_UPDATE", R"(\bupdate\b)"},
    {"SQL_DELETE", R"(\bdelete\b)"},
    {"SQL_DROP", R"(\bdrop\b)"},
    {"SQL_ALTER", R"(\balter\b)"},
    {"SQL_TRUNCATE", R"(\btruncate\b)"},
    {"SQL_CREATE", R"(\bcreate\b)"},
    {"SQL_REPLACE", R"(\breplace\b(?!\s*\())"},
    {"SQL_GRANT", R"(\bgrant\b)"},
    {"SQL_REVOKE", R"(\brevoke\b)"},
    {"SQL_PRAGMA", R"(\bpragma\b)"},
    {"SQL_EXEC", R"(\bexec\b)"},
    {"SQL_EXECUTE", R"(\bexecute\b)"},
}};

const std::vector<util::Regex>& forbidden_patterns() {
  static const std::vector<util::Regex> list = [] {
    std::vector<util::Regex> out;
    out.reserve(kForbidden.size());
    for (const auto& p : kForbidden) {
      const std::string failure = std::string(p.name) + " 编译失败";
      out.emplace_back(util::Regex::FailureText{failure}, p.pattern, util::Regex::Options{});
    }
    return out;
  }();
  return list;
}

}  // namespace

bool is_safe_sql(std::string_view sql) {
  const std::string lower = util::text::to_lower(sql);
  const std::string_view rest = util::text::trim_start(lower);
  if (!rest.starts_with("select") && !rest.starts_with("with")) {
    logger::info("SQL安全检查失败：非SELECT查询");
    return false;
  }
  for (const auto& re : forbidden_patterns()) {
    if (re.is_match(lower)) {
      logger::info("SQL安全检查失败：包含禁止关键字");
      return false;
    }
  }
  return true;
}

}  // namespace kvr::ai::nl2sql
