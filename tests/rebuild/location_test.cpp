// Where kvr_rebuild looks for its database: KVR_DB_PATH as written (trimmed
// of Unicode white space only), else the project's and then the working
// directory's .kvr-data/kvr.db, and the help when the file is missing.
#include "rebuild/rebuild_fixture.h"

#include <sys/stat.h>

namespace kvr::rebuild::test {
namespace {

const std::string kProjectCandidate = std::string(KVR_REBUILD_PROJECT_DIR) + "/.kvr-data/kvr.db";

std::vector<std::string> help_lines(const std::string& path) {
  return {"[kvr-rebuild] 数据库: " + path,
          "[kvr-rebuild] 错误: 数据库文件不存在: " + path,
          "[kvr-rebuild] 请任选其一：",
          "  - 设置 KVR_DB_PATH，例如: KVR_DB_PATH=/path/to/kvr.db " + std::string(KVR_REBUILD_PROJECT_DIR) +
              "/tools/rebuild",
          "  - 在 " + std::string(KVR_REBUILD_PROJECT_DIR) + " 下准备 .kvr-data/kvr.db（可先启动一次桌面端生成）",
          "  - 候选路径: " + kProjectCandidate,
          "  - 候选路径: .kvr-data/kvr.db"};
}

TEST_F(RebuildTest, KvrDbPathIsTrimmedOfUnicodeWhiteSpaceOnlyAndTakenAsWritten) {
  const std::string abs = (cwd() / "kvr.db").string();
  touch(cwd() / "kvr.db");  // zero bytes: a fresh database for the tool
  touch(cwd() / "sub" / "rel.db");
  touch(cwd() / "\u200Bzw.db");
  touch(cwd() / "\uFEFFbom.db");
  fs::create_directories(cwd() / "adir");
  fs::create_symlink(cwd() / "kvr.db", cwd() / "link.db");
  fs::create_symlink(cwd() / "nowhere.db", cwd() / "dangling.db");

  struct Case {
    std::string value;
    std::string shown;  // the path of the "数据库: " line
    bool found;
  };
  const std::vector<Case> cases = {
      {" \t" + abs + "\n", abs, true},
      {"\u3000\u00A0" + abs + "\u2003\u3000", abs, true},
      {"sub/rel.db", "sub/rel.db", true},  // relative to the working directory, shown so
      {"\u200Bzw.db", "\u200Bzw.db", true},
      {"\uFEFFbom.db", "\uFEFFbom.db", true},
      {"\u200B" + abs, "\u200B" + abs, false},  // U+200B is not white space: no such file
      {"\"" + abs + "\"", "\"" + abs + "\"", false},
      {"~/kvr.db", "~/kvr.db", false},  // no tilde expansion
      {(cwd() / "adir").string(), (cwd() / "adir").string(), false},
      {"link.db", "link.db", true},
      {"dangling.db", "dangling.db", false},
      {"missing.db", "missing.db", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const RunResult r = run(c.value);
    const auto lines = lines_of(r.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "[kvr-rebuild] 数据库: " + c.shown);
    EXPECT_TRUE(r.out.empty());
    if (c.found) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(lines.back(), "[kvr-rebuild] 完成");
    } else {
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_EQ(lines, help_lines(c.shown));
    }
  }
  expect_home_untouched();
}

TEST_F(RebuildTest, EmptyOrBlankKvrDbPathIsRefusedEvenWithADefaultPresent) {
  touch(cwd() / ".kvr-data" / "kvr.db");
  for (const std::string value : {"", " ", "\t\n\r", "\u3000\u2028\u0085"}) {
    SCOPED_TRACE(value);
    const RunResult r = run(value);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "[kvr-rebuild] 错误: KVR_DB_PATH 不能为空\n");
  }
  EXPECT_EQ(fs::file_size(cwd() / ".kvr-data" / "kvr.db"), 0u);
}

// The unset cases need the project's own candidate absent (or created by the
// test itself); a developer's real database there is never touched. All of
// them live in this one test so that no two tests share that file.
TEST_F(RebuildTest, UnsetKvrDbPathTriesTheProjectThenTheWorkingDirectory) {
  const fs::path project_db = kProjectCandidate;
  struct stat st {};
  if (::lstat(project_db.c_str(), &st) == 0) GTEST_SKIP() << "a database exists at " << project_db;

  // Neither present: the project candidate is named, with the full help.
  {
    const RunResult r = run(std::nullopt);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lines_of(r.err), help_lines(kProjectCandidate));
  }
  // A value that is not UTF-8 counts as unset.
  {
    const RunResult r = run(std::string("\xff\xfe.db"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lines_of(r.err), help_lines(kProjectCandidate));
  }
  // Only the working directory's file: used, shown relative. Arguments change nothing.
  touch(cwd() / ".kvr-data" / "kvr.db");
  {
    const RunResult r = run(std::nullopt, {"--help", "--db", "/elsewhere.db"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines_of(r.err).front(), "[kvr-rebuild] 数据库: .kvr-data/kvr.db");
  }
  // Both present: the project's one wins.
  const bool made_dir = !fs::exists(project_db.parent_path());
  fs::create_directories(project_db.parent_path());
  touch(project_db);
  const RunResult r = run(std::nullopt);
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(project_db.string() + suffix);
  if (made_dir) fs::remove(project_db.parent_path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines_of(r.err).front(), "[kvr-rebuild] 数据库: " + kProjectCandidate);
  expect_home_untouched();
}

TEST_F(RebuildTest, AFailedWriteToStandardErrorEndsTheRunWith101) {
  const fs::path db = cwd() / "kvr.db";
  touch(db);
  RunOptions o;
  o.cwd = cwd();
  o.env = env(db.string());
  o.err_file = "/dev/full";
  const RunResult r = run_rebuild(o);
  EXPECT_EQ(r.status, 101);
  // The first line already failed: the database was never opened.
  EXPECT_EQ(fs::file_size(db), 0u);
}

}  // namespace
}  // namespace kvr::rebuild::test
