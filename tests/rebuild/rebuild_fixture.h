// A private folder per test (working directory, home, databases), a seeded
// and refreshed database built once per program and copied into each test,
// the tool's run with a controlled environment, and small readers.
#pragma once

#include "db/connection_checkpoint.h"
#include "db/etl/etl_run.h"
#include "rebuild/rebuild_runner.h"
#include "support/etl_seed.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace kvr::rebuild::test {

namespace fs = std::filesystem;

// Lines of a captured stream, without their line breaks.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

class RebuildTest : public ::testing::Test {
 protected:
  // One database with a realistic ticket mix, refreshed once so that the
  // warehouse holds travel activities to re-cluster; each test copies it.
  static void SetUpTestSuite() {
    template_dir_ = fs::temp_directory_path() / fmt::format("kvr-rebuild-template-{}", ::getpid());
    fs::remove_all(template_dir_);
    fs::create_directories(template_dir_);
    auto m = kvr::test::etl_seed::open_seed_database(template_dir_ / "kvr.db");
    ASSERT_TRUE(m) << m.error();
    {
      auto g = (*m)->connection().lock();
      auto mix = kvr::test::etl_seed::generate_ticket_mix(*g, {400, 7});
      ASSERT_TRUE(mix) << mix.error();
      auto r = db::etl::run_full_statistics_etl(*g, nullptr);
      ASSERT_TRUE(r) << r.error();
    }
    settle_database_files();
  }
  // A large save leaves a background checkpoint of the log running or due,
  // and a round holds the database open while it runs: the last connection
  // closes, folding the log into the file, only when it ends. Waited for
  // before a test copies the file, which would otherwise miss what the log
  // still held.
  static void settle_database_files() { db::testing::wait_for_background_checkpoints(); }
  static void TearDownTestSuite() { fs::remove_all(template_dir_); }

  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / fmt::format("kvr-rebuild-{}-{}", ::getpid(), rd());
    fs::create_directories(dir_ / "cwd");
    fs::create_directories(dir_ / "home");
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path cwd() const { return dir_ / "cwd"; }
  fs::path home() const { return dir_ / "home"; }

  // A copy of the seeded database at `to`.
  void copy_seeded(const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(template_dir_ / "kvr.db", to, fs::copy_options::overwrite_existing);
  }
  static void touch(const fs::path& p, const std::string& content = {}) {
    fs::create_directories(p.parent_path());
    FILE* f = std::fopen(p.c_str(), "wb");
    ASSERT_NE(f, nullptr) << p;
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
  }

  // The environment of a run: nothing from the test process; KVR_DB_PATH
  // only when given.
  std::vector<std::string> env(const std::optional<std::string>& db_path) const {
    std::vector<std::string> e{"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "HOME=" + home().string(),
                               "XDG_DATA_HOME=" + (home() / "data").string(),
                               "XDG_CONFIG_HOME=" + (home() / "config").string()};
    if (db_path) e.push_back("KVR_DB_PATH=" + *db_path);
    return e;
  }
  RunResult run(const std::optional<std::string>& db_path, std::vector<std::string> args = {}) const {
    RunOptions o;
    o.cwd = cwd();
    o.env = env(db_path);
    o.args = std::move(args);
    return run_rebuild(o);
  }

  // Every row of `sql` on the database file, values as text ("NULL").
  static std::vector<std::vector<std::string>> rows(const fs::path& db, const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    auto c = util::sqlite::Connection::open(db, SQLITE_OPEN_READWRITE);
    EXPECT_TRUE(c) << c.error();
    if (!c) return out;
    auto st = c->prepare(sql);
    EXPECT_TRUE(st) << st.error() << "\n" << sql;
    if (!st) return out;
    while (true) {
      auto has = st->step();
      EXPECT_TRUE(has) << has.error();
      if (!has || !*has) break;
      std::vector<std::string> row;
      for (int i = 0; i < st->column_count(); ++i) row.push_back(st->column_text(i).value_or("NULL"));
      out.push_back(std::move(row));
    }
    return out;
  }
  static std::string scalar(const fs::path& db, const std::string& sql) {
    auto r = rows(db, sql);
    return r.empty() || r[0].empty() ? "" : r[0][0];
  }
  static void exec(const fs::path& db, const std::string& sql) {
    auto c = util::sqlite::Connection::open(db, SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(c) << c.error();
    auto r = c->exec(sql);
    ASSERT_TRUE(r) << r.error() << "\n" << sql;
  }

  // Nothing may appear under the run's home (no log file, no data folder).
  void expect_home_untouched() const {
    EXPECT_TRUE(fs::is_empty(home())) << "the tool wrote under its home";
  }

  fs::path dir_;
  static inline fs::path template_dir_;
};

}  // namespace kvr::rebuild::test
