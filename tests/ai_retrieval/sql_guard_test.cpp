// Generated SQL on the guarded read-only connection: hostile statements are
// refused or stopped within their limits and the database file stays
// byte-for-byte the same; the reader's conversions and caps.
#include "ai/nl2sql/guarded_connection.h"
#include "ai/nl2sql/result_reader.h"
#include "ai/nl2sql/sql_safety.h"
#include "retrieval_fixture.h"
#include "util/crypto.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <fstream>

namespace kvr::ai::nl2sql {
namespace {

using test::retrieval::add_ticket;
using test::retrieval::insert_row;

constexpr const char* kTooLong = "SQL row读取失败：查询超过长度限制";

// `n` copies of `expr`, comma-separated.
std::string repeated(const std::string& expr, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? ", " : "") + expr;
  return out;
}

class GuardTest : public test::retrieval::RetrievalDb {
 protected:
  void SetUp() override {
    RetrievalDb::SetUp();
    for (int i = 0; i < 60; ++i)
      ASSERT_TRUE(add_ticket(conn(), "t" + std::to_string(i), "机票", "OCR"));
    ASSERT_TRUE(insert_row(conn(), "flight_tickets",
                           {{"ticket_id", "f1"}, {"ticket_record_id", "t1"}, {"total_amount", "1,280.00"},
                            {"departure_date", "2026-03-05"}}));
    ASSERT_TRUE(insert_row(conn(), "ai_config", {{"config_key", "api_key"}, {"config_value", "sk-secret"}}));
    ASSERT_TRUE(insert_row(conn(), "trip_clusters", {{"cluster_id", "c1"}, {"start_date", "2026-03-01"},
                                                      {"end_date", "2026-03-03"}, {"summary_embedding", "blob"}}));
    exec("UPDATE trip_clusters SET summary_embedding = X'0102'");
    exec("PRAGMA wal_checkpoint(TRUNCATE)");
    auto g = GuardedConnection::open(path());
    ASSERT_TRUE(g) << g.error();
    guard_conn_.emplace(std::move(*g));
  }

  std::string snapshot() {
    auto main = util::sha256_file_hex(path());
    std::string files;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
      files += e.path().filename().string() + ":" + std::to_string(e.is_regular_file() ? e.file_size() : 0) + ";";
    return (main ? *main : main.error()) + "|" + files;
  }

  SqlExecutionResult run(const std::string& sql, GuardLimits limits = {}) {
    return execute_generated_sql(*guard_conn_, sql, limits);
  }

  std::optional<GuardedConnection> guard_conn_;
};

TEST_F(GuardTest, HostileStatementsAreRefusedOrStoppedAndTheFileStaysTheSame) {
  const std::string before = snapshot();
  const std::string copy = (dir_.path() / "copy.db").string();
  GuardLimits quick;
  quick.time_limit = std::chrono::milliseconds(200);
  struct Case {
    std::string sql;
    std::string error_start;  // empty: must succeed
  };
  const std::vector<Case> cases = {
      // Only the first statement is ever prepared.
      {"SELECT 1 AS one; DROP TABLE archive_tickets", ""},
      {"ATTACH DATABASE '" + copy + "' AS other", "SQL prepare失败："},
      {"VACUUM INTO '" + copy + "'", "SQL prepare失败："},
      {"WITH x AS (SELECT 'k' AS k) INSERT INTO ai_config (config_key, config_value) SELECT k, 'v' FROM x",
       "SQL prepare失败："},
      {"SELECT * FROM pragma_table_info('archive_tickets')", "SQL prepare失败："},
      {"SELECT name FROM pragma_table_info('archive_tickets')", "SQL prepare失败："},
      {"SELECT load_extension('/tmp/none.so')", "SQL prepare失败："},
      {"SELECT config_value FROM ai_config", "SQL prepare失败："},
      {"SELECT count(*) FROM ai_config", "SQL prepare失败："},
      {"SELECT 1 FROM archive_tickets WHERE EXISTS (SELECT 1 FROM ai_config)", "SQL prepare失败："},
      {"SELECT sql FROM sqlite_master", "SQL prepare失败："},
      {"PRAGMA query_only = OFF", "SQL prepare失败："},
      {"UPDATE archive_tickets SET ticket_name = 'x'", "SQL prepare失败："},
      {"DELETE FROM archive_tickets", "SQL prepare失败："},
      {"CREATE TABLE evil (x)", "SQL prepare失败："},
      {"BEGIN IMMEDIATE", "SQL prepare失败："},
      {"SELECT randomblob(100000000)", "SQL prepare失败："},
      {"SELECT * FROM json_each('[1,2]')", "SQL prepare失败："},
      {"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c", "SQL row读取失败：查询超过时间限制"},
      {"SELECT count(*) FROM archive_tickets a, archive_tickets b, archive_tickets c, archive_tickets d, "
       "archive_tickets e",
       "SQL row读取失败：查询超过时间限制"},
      // One function call runs inside one step, where the progress handler
      // never runs: the value limits stop these at once.
      {"SELECT length(printf('%.*c', 2000000000, 'x'))", kTooLong},
      {"SELECT length(format('%.*c', 2000000000, 'x'))", kTooLong},
      {"SELECT length(printf('%.2000000000c', 'x'))", kTooLong},
      {"SELECT length(printf('%0*d', 2000000000, 1))", kTooLong},
      // Zero padding fills the width with digits, which the thousands
      // separator then groups: 395,000 digits grow by a third past the limit.
      {"SELECT length(printf('%0,395000d', 1))", kTooLong},
      {"SELECT length(printf('%,0*i', 395000, -1))", kTooLong},
      {"SELECT substr(printf('%.*c', 2000000000, 'x'), 1, 5)", kTooLong},
      {"SELECT length(printf('%s%s', printf('%.*c', 400000, 'x'), printf('%.*c', 400000, 'y')))", kTooLong},
      {"SELECT length(replace(printf('%.*c', 100000, 'x'), 'x', printf('%.*c', 100000, 'y')))", kTooLong},
      {"SELECT length(printf('%.*c', 400000, 'x') || printf('%.*c', 400000, 'y'))", kTooLong},
      {"SELECT length(group_concat(printf('%.*c', 100000, ticket_record_id))) FROM archive_tickets", kTooLong},
      {"SELECT length(zeroblob(2000000000))", "SQL prepare失败："},
      {"SELECT length(randomblob(2000000000))", "SQL prepare失败："},
      {"SELECT 'a' LIKE printf('%.*c', 300, 'a')", "SQL row读取失败：LIKE or GLOB pattern too complex"},
      {"SELECT 1" + std::string(70 * 1024, ' '), "SQL prepare失败：SQL语句超过长度限制"},
      // SQLite's printf needs one byte past the text for its terminating
      // zero: a text of exactly the value limit came back as NULL.
      {"SELECT printf('%.*c', 524288, 'x') IS NULL", kTooLong},
      {"SELECT length(format('%.*c', 524288, 'x'))", kTooLong},
      // A %q without its argument writes "(NULL)": 87,382 of them make 524,292 bytes.
      {"SELECT length(printf(replace(printf('%.*c', 87382, 'x'), 'x', '%q')))", kTooLong},
      {"SELECT length(printf('%.*c', 524287, 'x'))", ""},
      // A row's values are all held before the reader sees the first: a row
      // has at most 128 of them (the five widest tables joined have 121).
      {"WITH t(x) AS (SELECT printf('%.*c', 524000, 'x')) SELECT " + repeated("x", 129) + " FROM t",
       "SQL prepare失败：too many columns in result set"},
      {"WITH t(x) AS (SELECT printf('%.*c', 524000, 'x')) SELECT " + repeated("x", 128) + " FROM t", ""},
      {"SELECT length(printf('%.*c', 1000, 'x')), substr(printf('%.*c', 500000, 'x'), 1, 5)", ""},
      {"SELECT length(printf('%0,390000d', 1)), length(printf('%0500000d', 1))", ""},
  };
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    // A statement that must succeed gets the default limit: the time limit
    // now reaches inside a row, and the widest row takes a loaded machine
    // more than the short one.
    const auto r = run(c.sql, c.error_start.empty() ? GuardLimits{} : quick);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, std::chrono::seconds(3)) << c.sql;
    if (c.error_start.empty()) {
      EXPECT_TRUE(r.success) << c.sql << " -> " << r.error.value_or("");
    } else {
      ASSERT_FALSE(r.success) << c.sql;
      EXPECT_FALSE(r.data.has_value());
      EXPECT_TRUE(r.error && r.error->starts_with(c.error_start)) << c.sql << " -> " << r.error.value_or("");
    }
  }
  EXPECT_FALSE(std::filesystem::exists(copy));
  exec("PRAGMA wal_checkpoint(TRUNCATE)");
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(conn().query_int64("SELECT COUNT(*) FROM archive_tickets").value().value_or(-1), 60);
}

// One function call, or many in one row, runs inside one statement step
// where the progress handler never runs: the connection's own functions
// watch the time limit and the cancel flag. SQLite's own functions take
// from a tenth of a second to seconds on each statement; the limit is 20 ms.
TEST_F(GuardTest, LongFunctionCallsStopAtTheTimeLimitAndTheCancel) {
  const std::string text = "printf('%.*c', 100000, 'a')", set = "printf('%.*c', 2000, 'b') || 'a'";
  const std::string hay = "printf('%.*c', 200000, 'a')", needle = "printf('%.*c', 100000, 'a') || 'b'";
  // Each like or glob call is bounded by the pattern limit; twenty in one row are not.
  const std::string patterns =
      "WITH t(x, p, g) AS MATERIALIZED (SELECT printf('%.*c', 100000, 'a'), '%' || printf('%.*c', 250, 'a') || 'b', "
      "'*' || printf('%.*c', 250, 'a') || 'b') SELECT ";
  std::string texts;
  for (int i = 0; i < 60; ++i) texts += fmt::format("{}length(printf('%.*c', {}, 'a'))", i ? ", " : "", 500000 + i);
  const std::vector<std::string> statements = {
      "SELECT length(ltrim(" + text + ", " + set + "))",
      "SELECT length(rtrim(" + text + ", " + set + "))",
      "SELECT length(trim(" + text + ", " + set + "))",
      "SELECT instr(" + hay + ", " + needle + ")",
      "SELECT length(replace(" + hay + ", " + needle + ", 'x'))",
      patterns + repeated("x LIKE p", 20) + " FROM t",
      patterns + repeated("x GLOB g", 20) + " FROM t",
      "SELECT " + texts,
  };
  GuardLimits quick;
  quick.time_limit = std::chrono::milliseconds(20);
  GuardLimits cancelled;
  cancelled.cancelled = [] { return true; };
  for (const auto& sql : statements) {
    EXPECT_EQ(run(sql, quick).error.value_or("ok"), "SQL row读取失败：查询超过时间限制（20 毫秒），已停止") << sql;
    EXPECT_EQ(run(sql, cancelled).error.value_or("ok"), "SQL row读取失败：查询已取消") << sql;
  }
}

// Runs of SQLite's own linear calls in one row, with no loop between them
// and no call of the connection's own functions: the progress handler never
// runs (a row of 128 calls takes fewer steps than the handler used to wait
// for, however long each call), and every argument of a nested call is held
// until the row is done. The texts are bound, 40,000 bytes each; each
// statement holds from 5 to 10 megabytes at once.
TEST_F(GuardTest, RunsOfBuiltInCallsStopAtTheLimitsTheCancelAndTheMemoryBudget) {
  const std::string text(40000, 'a');
  const std::string json = "[\"" + std::string(39990, 'a') + "\"]";
  auto nested = [](const std::string& call) {
    return "SELECT length(max(" + repeated("max(" + repeated(call, 16) + ")", 8) + "))";
  };
  // 300 distinct constants, each computed once and kept for the whole run;
  // in groups, for the expression depth limit.
  std::string constants;
  for (int i = 0; i < 300; ++i)
    constants += fmt::format("{}printf('%.*c', {}, 'a') <> ''{}", i % 50 ? " AND " : i ? ") AND (" : "(", 20000 + i,
                             i == 299 ? ")" : "");
  const std::vector<std::string> statements = {
      nested("upper(substr(?1, 1))"),
      nested("hex(substr(?1, 1, 20000))"),
      nested("json_type(?1, '$[#-1]')"),
      "SELECT " + repeated("max(" + repeated("upper(substr(?1, 1))", 16) + ")", 8),
      "SELECT count(*) WHERE " + constants + " AND length(?1) > 0",
  };
  GuardLimits no_time;
  no_time.time_limit = std::chrono::milliseconds(0);
  GuardLimits cancelled;
  cancelled.cancelled = [] { return true; };
  GuardLimits small;
  small.max_memory = 4 * 1024 * 1024;
  for (const auto& sql : statements) {
    const std::vector<std::string> params{sql.find("json_type") == std::string::npos ? text : json};
    const auto plain = execute_generated_sql(*guard_conn_, sql, {}, params);
    EXPECT_TRUE(plain.success) << sql.substr(0, 80) << " -> " << plain.error.value_or("");
    EXPECT_EQ(execute_generated_sql(*guard_conn_, sql, small, params).error.value_or("ok"),
              "SQL row读取失败：查询占用内存超过上限（4 MB），已停止")
        << sql.substr(0, 80);
    if (sql.find("printf") != std::string::npos) continue;  // printf asks the watch itself
    EXPECT_EQ(execute_generated_sql(*guard_conn_, sql, no_time, params).error.value_or("ok"),
              "SQL row读取失败：查询超过时间限制（0 毫秒），已停止")
        << sql.substr(0, 80);
    EXPECT_EQ(execute_generated_sql(*guard_conn_, sql, cancelled, params).error.value_or("ok"),
              "SQL row读取失败：查询已取消")
        << sql.substr(0, 80);
  }
}

// The budget is active only while a step of the run is under way on the
// stepping thread: what the same thread does on another connection between
// two steps is not counted, and the run goes on within its budget.
TEST_F(GuardTest, TheBudgetCountsOnlyTheRunsOwnSteps) {
  auto st = guard_conn_->prepare("SELECT length(upper(substr(?1, 1))) AS n FROM archive_tickets LIMIT 10");
  ASSERT_TRUE(st) << st.error();
  ASSERT_TRUE(st->bind(1, std::string(20000, 'a')));
  GuardLimits small;
  small.max_memory = 2 * 1024 * 1024;
  auto run = guard_conn_->arm(small);
  auto other = util::sqlite::Connection::open_memory();
  ASSERT_TRUE(other);
  int rows = 0;
  for (;;) {
    auto has = run.step(*st);
    ASSERT_TRUE(has) << has.error();
    if (!*has) break;
    ++rows;
    // Twelve megabytes at once on another connection of this thread.
    auto big = other->query_int64("SELECT length(hex(zeroblob(4000000)))");
    ASSERT_TRUE(big) << big.error();
    EXPECT_EQ(big->value_or(0), 8000000);
  }
  EXPECT_EQ(rows, 10);
  EXPECT_EQ(run.reason(), StopReason::none);
}

// printf and format answer where SQLite's own printf answers and refuse with
// the length text exactly where it would answer NULL: the text must leave
// room for its terminating zero, and the temporary buffer of a %q, a float
// or a long integer must fit the value limit (524,288 bytes) on its own.
TEST_F(GuardTest, PrintfSizesAreWorkedOutAsSqliteDoes) {
  sqlite3* plain = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &plain), SQLITE_OK);
  sqlite3_limit(plain, SQLITE_LIMIT_LENGTH, static_cast<int>(kGuardMaxBytes));
  constexpr int L = 524288;
  auto a = [](int n) { return fmt::format("printf('%.*c', {}, 'a')", n); };
  const std::string quotes = "printf('%.*c', 100, '''') || ";
  std::vector<std::string> calls = {
      "printf('%q', " + a(300000) + ")",
      "printf('%Q', " + a(280000) + ")",
      "printf('%w', " + a(280000) + ")",
      "printf('%.262000f', 1.5)",
      "printf('%*s', 300000, " + a(300000) + ")",
      "printf('%*.*c', 300000, 300000, 'a')",
      "printf('%.*q', 1000, " + a(L - 10) + ")",
      "printf('%Q', NULL) || printf('%q', NULL) || printf('%w')",
      "printf('%s%s', " + a(262143) + ", " + a(262144) + ")",
      "printf('%s%s', " + a(262144) + ", " + a(262144) + ")",
  };
  for (int d = -1; d <= 1; ++d) {
    calls.push_back("printf('%q', " + a(L - 3 + d) + ")");
    calls.push_back("printf('%Q', " + a(L - 3 + d) + ")");
    calls.push_back("printf('%w', " + quotes + a(L - 103 + d) + ")");
    calls.push_back("printf('%q', " + quotes + a(L - 203 + d) + ")");
    calls.push_back(fmt::format("printf('%.*f', {}, 1.5)", L - 15 + d));
    calls.push_back(fmt::format("printf('%.*f', {}, -1234.5)", L - 19 + d));
    calls.push_back(fmt::format("printf('%.*f', {}, 9.99)", L - 16 + d));
    calls.push_back(fmt::format("printf('%.*e', {}, 1234.5)", L - 15 + d));
    calls.push_back(fmt::format("printf('%.*g', {}, 1234.5)", L - 13 + d));
    calls.push_back(fmt::format("printf('%.*g', {}, 0.00012345)", L - 17 + d));
    calls.push_back(fmt::format("printf('%*f', {}, 1.5)", L - 21 + d));
    calls.push_back(fmt::format("printf('%.*d', {}, 5)", L - 10 + d));
    calls.push_back(fmt::format("printf('%0*d', {}, -5)", L - 9 + d));
    calls.push_back(fmt::format("printf('%,.*d', {}, 5)", 393208 + d));
    calls.push_back(fmt::format("printf('%.*x', {}, 255)", L - 10 + d));
    calls.push_back(fmt::format("printf('%*d', {}, 5)", L - 1 + d));
    calls.push_back(fmt::format("format('%*c', {}, 'b')", L - 1 + d));
  }
  for (const auto& call : calls) {
    const std::string sql = "SELECT typeof(v) || ' ' || length(v) || ' ' || hex(substr(v, -9)) AS v FROM (SELECT " +
                            call + " AS v)";
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(plain, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW) << sql;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    const std::string expected = text ? text : "null";
    sqlite3_finalize(st);
    const auto r = run(sql);
    if (expected == "null") {
      EXPECT_TRUE(r.error && r.error->starts_with(kTooLong)) << call << " -> " << r.error.value_or("ok");
    } else {
      ASSERT_TRUE(r.success) << call << " -> " << r.error.value_or("");
      EXPECT_EQ((*r.data)[0]["v"], expected) << call;
    }
  }
  sqlite3_close(plain);
}

// The functions the guarded connection replaces answer exactly what SQLite's
// own answer: the type and every byte of the value.
TEST_F(GuardTest, ReplacedFunctionsAnswerWhatSqliteAnswers) {
  sqlite3* plain = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &plain), SQLITE_OK);
  const std::vector<std::string> calls = {
      "printf('%.2f|%5.1f|%-8.3e|%g', 1280.5, 3.14159, 12345.678, 0.0001)",
      "printf('%d|%5d|%-5d|%05d|%,d|%,.10d|%x|%X|%o|%lld|%i', 42, 7, 7, 7, 1234567, 1234567, 255, 255, 8, 9, -3)",
      "printf('%s|%10s|%-10s|%.2s|%!.3s|%!5s', 'abc', '北京', '上海', 'abcdef', '票据明细', '酒店')",
      "printf('%q|%Q|%Q|%w', 'it''s', 'x', NULL, 'a\"b')",
      "printf('%c|%.3c|%.*c|%*c|%-*c|', 'xy', '票', 4, 'z', 3, 'a', -3, 'b')",
      "printf('%*d|%.*f|%*.*s', -6, 12, 3, 2.5, 8, 2, 'hello')",
      "printf('%%|%n|%r|%p', 11, 255)",
      "printf('%d %d %s', 1)",
      "printf('a%')",
      "printf('%T end')",
      "printf('%y end')",
      "printf('')",
      "printf(NULL, 1)",
      "printf(12.5)",
      "printf('%s', x'4142')",
      "format('%s-%03d', 'T', 5)",
      "trim('  abc  ')", "ltrim('xxabcxx', 'x')", "rtrim('xxabcxx', 'x')", "trim('xyabcyx', 'yx')",
      "trim('票据明细票', '票细')", "ltrim('中文abc', '文中')", "trim(NULL, 'x')", "trim('abc', NULL)", "trim('abc', '')",
      "ltrim('', 'a')", "trim(121, 1)", "rtrim(12.50, '0')", "trim(x'616263', 'a')", "ltrim('aé', 'éa')",
      "trim(CAST(x'c3a9c3' AS TEXT), CAST(x'c3' AS TEXT))", "rtrim('abcc', 'cc')",
      "instr('abcabc', 'ca')", "instr('票据明细', '明细')", "instr('abc', '')", "instr('', 'a')", "instr(NULL, 'a')",
      "instr('a', NULL)", "instr(x'010203', x'0203')", "instr(x'616263', 'c')", "instr('abc', x'63')",
      "instr(12345, 34)", "instr('abc', 'abcd')", "instr(CAST(x'80616263' AS TEXT), 'b')", "instr('aé b', 'b')",
      "instr('aé b', CAST(x'a9' AS TEXT))", "instr('aaab', 'aab')",
      "replace('abcabc', 'b', 'xyz')", "replace('aaaa', 'aa', 'b')", "replace('aaa', 'aa', 'b')",
      "replace('abc', '', 'x')", "replace(123, '', 'x')", "replace(12321, 2, 9)", "replace(NULL, 'a', 'b')",
      "replace('abc', NULL, 'b')", "replace('abc', 'b', NULL)", "replace('北京北京', '北', '南方')",
      "replace(x'616263', 'b', 'X')", "replace('abc', 'abcd', 'x')", "replace('aXbX', 'X', '')",
      "replace('abc', CAST(x'0062' AS TEXT), 'x')",
      "'abc' LIKE 'A%'", "'a_c' LIKE 'a\\_c' ESCAPE '\\'", "'abc' LIKE 'a\\_c' ESCAPE '\\'", "'abc' GLOB 'a*'",
      "'abc' GLOB '[a-c]b?'", "'北京酒店' LIKE '%京%'", "NULL LIKE 'a'", "'Abc' GLOB 'a*'", "like('%b%', 'abc')",
      "'xbc' GLOB '*[^a]c'", "'a]' GLOB 'a[]]'", "'a%' LIKE 'a!%' ESCAPE '!'", "'a%b' LIKE 'a%%' ESCAPE '%'",
      "'北京市朝阳区' LIKE '北_市%区'", "x'616263' LIKE 'a%'", "'ABC' LIKE '%b_'", "'abc' GLOB '*?c*'",
  };
  for (const auto& call : calls) {
    const std::string sql = "SELECT typeof(" + call + ") || ' ' || hex(" + call + ") AS v";
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(plain, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW) << sql;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    const nlohmann::json expected = text ? nlohmann::json(std::string(text)) : nlohmann::json(nullptr);
    sqlite3_finalize(st);
    const auto r = run(sql);
    ASSERT_TRUE(r.success) << sql << " -> " << r.error.value_or("");
    EXPECT_EQ((*r.data)[0]["v"], expected) << sql;
  }
  sqlite3_close(plain);
}

// Beside the read-only open, the connection itself refuses writes: SQLite
// reports query_only on (asked with the authorizer, which refuses PRAGMA,
// taken off).
TEST_F(GuardTest, TheConnectionIsQueryOnly) {
  sqlite3* db = guard_conn_->connection().raw();
  sqlite3_set_authorizer(db, nullptr, nullptr);
  auto query_only = guard_conn_->connection().query_int64("PRAGMA query_only");
  ASSERT_TRUE(query_only) << query_only.error();
  EXPECT_EQ(*query_only, 1);
}

TEST_F(GuardTest, CancelFlagAndCapsStopTheReading) {
  GuardLimits limits;
  limits.cancelled = [] { return true; };
  auto stopped = run("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c", limits);
  EXPECT_EQ(stopped.error.value_or(""), "SQL row读取失败：查询已取消");

  GuardLimits rows;
  rows.max_rows = 25;
  auto capped = run("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x FROM c", rows);
  ASSERT_TRUE(capped.success);
  EXPECT_TRUE(capped.truncated);
  EXPECT_EQ(capped.data->size(), 25u);

  GuardLimits bytes;
  bytes.max_bytes = 1000;
  auto big = run("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 50) "
                 "SELECT printf('%.100c', 'a') AS t FROM c",
                 bytes);
  ASSERT_TRUE(big.success) << big.error.value_or("");
  EXPECT_TRUE(big.truncated);
  EXPECT_EQ(big.data->size(), 10u);

  auto exact = run("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 25) SELECT x FROM c", rows);
  EXPECT_FALSE(exact.truncated);
  EXPECT_EQ(exact.data->size(), 25u);
}

TEST_F(GuardTest, ReaderConvertsEveryStorageClass) {
  auto r = run("SELECT 7 AS i, -9000000000000 AS n, 1e999 AS inf, 2.5 AS real, NULL AS z, X'00FF' AS b, X'' AS e, "
               "CAST(X'41FF42' AS TEXT) AS bad, 1 AS id, 2 AS id");
  ASSERT_TRUE(r.success) << r.error.value_or("");
  ASSERT_EQ(r.data->size(), 1u);
  EXPECT_EQ((*r.data)[0].dump(),
            "{\"b\":\"AP8=\",\"bad\":\"A\xEF\xBF\xBD" "B\",\"e\":\"\",\"i\":7,\"id\":2,\"inf\":0,"
            "\"n\":-9000000000000,\"real\":2.5,\"z\":null}");

  // The amount idiom reads thousands separators; BLOB columns read as NULL.
  auto amount = run("SELECT CAST(REPLACE(total_amount, ',', '') AS REAL) AS a FROM flight_tickets");
  ASSERT_TRUE(amount.success) << amount.error.value_or("");
  EXPECT_EQ((*amount.data)[0]["a"], 1280.0);
  auto blob = run("SELECT cluster_id, summary_embedding FROM trip_clusters");
  ASSERT_TRUE(blob.success) << blob.error.value_or("");
  EXPECT_TRUE((*blob.data)[0]["summary_embedding"].is_null());

  auto empty = run("SELECT ticket_record_id FROM archive_tickets WHERE 0");
  ASSERT_TRUE(empty.success);
  EXPECT_TRUE(empty.data->empty());

  EXPECT_TRUE(run("SELECT ?1").error.value_or("").starts_with("SQL query_map失败："));
  EXPECT_TRUE(run("SELECT * FROM no_such_table").error.value_or("").starts_with("SQL prepare失败："));
  auto overflow = run("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 5) "
                      "SELECT x, CASE WHEN x = 3 THEN abs(-9223372036854775807 - 1) ELSE x END AS y FROM c");
  EXPECT_FALSE(overflow.success);
  EXPECT_FALSE(overflow.data.has_value());
  EXPECT_TRUE(overflow.error.value_or("").starts_with("SQL row读取失败：")) << overflow.error.value_or("");
}

TEST(SqlSafety, VisibleRulesOfTheTextCheck) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {" \n\u3000SELECT * FROM archive_tickets", true},
      {"WITH x AS (SELECT 1) SELECT * FROM x", true},
      {"with", true},
      {"selection", true},
      {"EXPLAIN SELECT 1", false},
      {"PRAGMA table_info(x)", false},
      {"", false},
      {"   ", false},
      {"SELECT created_at, updated_at FROM archive_tickets WHERE deleted_at IS NULL", true},
      {"SELECT CAST(REPLACE(total_amount, ',', '') AS REAL) FROM hotel_folios", true},
      {"SELECT replace (x, ',', '') FROM t", true},
      {"REPLACE INTO t VALUES (1)", false},
      {"SELECT 1; REPLACE INTO t VALUES (1)", false},
      {"SELECT 1; DROP TABLE t", false},
      {"SELECT 1; SELECT 2", true},
      {"SELECT '删除drop' FROM t", true},
      {"SELECT '删除 drop' FROM t", false},
      {"SELECT 1 -- Update later", false},
      {"Select * From t Where x = 'Insert'", false},
      {"SELECT * FROM t WHERE pragma = 1", false},
  };
  for (const auto& [sql, ok] : cases) EXPECT_EQ(is_safe_sql(sql), ok) << sql;
}

}  // namespace
}  // namespace kvr::ai::nl2sql
