/*
 * Tests the file logger from start-up to the written line. A logger is initialised, which prepares
 * the private logs folder, cleans out old logs and opens the day's file; it is then installed in a
 * process-wide slot that info, warn, error and debug write through. The tests read the file back
 * to check line format, escaping, masking of secrets, length limits and behaviour under several
 * threads. Others plant links, foreign folders and failing descriptors to see what is refused,
 * moved aside or reported on standard error.
 */
#include "lib/test_support.h"
#include "logger/logger.h"
#include "logger/redact.h"
#include "util/clock.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <functional>
#include <regex>
#include <thread>

namespace kvr::logger {
namespace {

using test::EnvOverride;
using test::read_text;
using test::TempDir;
using test::write_text;
namespace fs = std::filesystem;

// 2025-03-14 09:05:07.042 UTC
util::Clock::time_point fixed_instant() {
  return util::Clock::time_point(std::chrono::milliseconds(1741943107042LL));
}

// Gives each test its own data folder through XDG_DATA_HOME and sets the time zone to UTC, so that
// file names and time stamps can be compared as literal text.
class LoggerTest : public ::testing::Test {
 protected:
  // The members are built before SetUp runs, so TZ is already overridden and tzset makes the C
  // library take it up.
  void SetUp() override {
    ::tzset();
    logs_ = data_dir() / "logs";
  }
  // Clock and logger slot belong to the whole process and would leak into the next test. They are
  // reset here, while the temporary folder and the overrides still exist.
  void TearDown() override {
    util::Clock::set(std::nullopt);
    testing::replace_logger(nullptr);
  }
  fs::path data_dir() const { return tmp_.path() / "com.brivok.kvr-desk"; }
  // Installs a logger at fixed_instant(); answers its file.
  fs::path install_at_fixed_instant() {
    util::Clock::set(fixed_instant());
    auto owned = std::make_unique<Logger>();
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(owned->init());
    // Read before the move, after which `owned` is empty.
    fs::path file = owned->file_path();
    testing::replace_logger(std::move(owned));
    return file;
  }

  TempDir tmp_;
  EnvOverride tz_{"TZ", "UTC"};
  // Must stay declared after tmp_, whose path it reads while the members are built.
  EnvOverride xdg_{"XDG_DATA_HOME", tmp_.path().string()};
  fs::path logs_;
};

// Only the program's own logs of other days go: a file the user keeps there
// under another name, ".log" or not, and anything but a regular file stay.
TEST_F(LoggerTest, CleanupKeepsTodayAndNonLogEntries) {
  util::Clock::set(fixed_instant());
  fs::create_directories(logs_ / "archive.log");
  // A folder under the name of an old log. The name alone would qualify it for removal, but it is
  // not a regular file.
  fs::create_directories(logs_ / "kvr-desk-20250312.log");
  // Of these only the first is to be removed. The rest miss the pattern by their prefix, letter
  // case, ending or number of digits, or are today's file: "2025031" has seven digits where eight
  // are needed.
  for (const char* name : {"kvr-desk-20250313.log", "kvr-desk-20250314.log", "20250314-extra.log", "x.20250314.log",
                           "notes.txt", "old.LOG", "kvr-desk-20250313.log.bak", ".log", "trip.log",
                           "kvr-desk-2025031.log", "kvr-desk-2025031x.log", "KVR-desk-20250313.log",
                           "mine-kvr-desk-20250313.log"})
    write_text(logs_ / name, "x\n");
  // A link with the name of an old log. Neither the link nor the file it points to may be removed.
  fs::create_symlink(logs_ / "trip.log", logs_ / "kvr-desk-20250311.log");

  Logger log;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto r = log.init();
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error();

  EXPECT_FALSE(fs::exists(logs_ / "kvr-desk-20250313.log"));
  // The check uses symlink_status, which looks at the entry itself, so the link is tested and not
  // its target.
  for (const char* kept : {"kvr-desk-20250314.log", "20250314-extra.log", "x.20250314.log", "notes.txt", "old.LOG",
                           "kvr-desk-20250313.log.bak", ".log", "archive.log", "trip.log", "kvr-desk-2025031.log",
                           "kvr-desk-2025031x.log", "KVR-desk-20250313.log", "mine-kvr-desk-20250313.log",
                           "kvr-desk-20250312.log", "kvr-desk-20250311.log"})
    EXPECT_TRUE(fs::symlink_status(logs_ / kept).type() != fs::file_type::not_found) << kept;
  // The removal is told on standard output, and the exact text shows that a single file was
  // removed.
  EXPECT_EQ(out, "已清理旧日志文件: \"" + (logs_ / "kvr-desk-20250313.log").string() + "\"\n");
  EXPECT_EQ(err, "");
  EXPECT_EQ(log.file_path(), logs_ / "kvr-desk-20250314.log");
}

TEST_F(LoggerTest, FirstLineTellsNewOrContinuedFile) {
  // The real clock is used here, because the test sets the file's age against the present time
  // further down.
  const fs::path file = logs_ / ("kvr-desk-" + util::Clock::local_now("%Y%m%d") + ".log");
  const std::string quoted = "\"" + file.string() + "\"";
  {
    // The inner block ends this logger before the next one opens the same file.
    Logger log;
    ASSERT_TRUE(log.init());
  }
  EXPECT_NE(read_text(file).find("] [INFO] 日志系统初始化完成，新的一天开始记录，日志文件: " + quoted + "\n"),
            std::string::npos);
  {
    Logger log;
    ASSERT_TRUE(log.init());
  }
  const std::string both = read_text(file);
  EXPECT_NE(both.find("] [INFO] 日志系统初始化完成，继续追加日志到: " + quoted + "\n"), std::string::npos);

  // A file last written more than a day ago counts as a new day's file.
  const timespec old[2] = {{std::time(nullptr) - 2 * 86400, 0}, {std::time(nullptr) - 2 * 86400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old, 0), 0);
  {
    Logger log;
    ASSERT_TRUE(log.init());
  }
  const std::string all = read_text(file);
  EXPECT_EQ(all.substr(0, both.size()), both) << "appended, never truncated";
  // The search starts behind the old content, since the very first line already holds the same
  // words.
  EXPECT_NE(all.find("新的一天开始记录", both.size()), std::string::npos);

  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Log file and data folder are open to their owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  ASSERT_EQ(::stat(data_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);
}

TEST_F(LoggerTest, LineFormat) {
  const fs::path file = install_at_fixed_instant();

  info("应用程序启动成功");
  // The line break is written as a backslash and an n, so one message stays one line.
  warn("两行\n第二行");
  error("[数据库] x");
  debug("");
  // The level is free text at this layer. The lock is a temporary and is released at the end of
  // the statement.
  lock_logger()->log("TRACE", "任意级别");

  const std::string text = read_text(file);
  const std::string expected_tail =
      "[2025-03-14 09:05:07.042] [INFO] 应用程序启动成功\n"
      "[2025-03-14 09:05:07.042] [WARN] 两行\\n第二行\n"
      "[2025-03-14 09:05:07.042] [ERROR] [数据库] x\n"
      "[2025-03-14 09:05:07.042] [DEBUG] \n"
      "[2025-03-14 09:05:07.042] [TRACE] 任意级别\n";
  ASSERT_GE(text.size(), expected_tail.size());
  // Only the end of the file is compared, as the line written by init stands before it.
  EXPECT_EQ(text.substr(text.size() - expected_tail.size()), expected_tail);
  // Position 0 means that the file begins with the line from init.
  EXPECT_EQ(text.find("[2025-03-14 09:05:07.042] [INFO] 日志系统初始化完成"), 0u);
}

// Text from outside cannot forge a line or put a control character into the
// file; ordinary text, quotes, backslashes and bytes that are not UTF-8
// stay as they are.
TEST_F(LoggerTest, ControlCharactersAreWrittenEscaped) {
  const fs::path file = install_at_fixed_instant();
  // The expected texts show the limits of the escaping. A backslash already in the text is not
  // doubled. The NUL case needs the explicit length 4, or the string would end at "n". U+0085,
  // U+2028 and U+2029 also break lines for some readers and are written as code points.
  const struct {
    std::string message, written;
  } cases[] = {
      {"附件 \"票据.pdf\" C:\\x", "附件 \"票据.pdf\" C:\\x"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {std::string("n\0ul", 4), "n\\0ul"},
      {"\x1b[31m\x7f", "\\u{1b}[31m\\u{7f}"},
      {"next\u0085line\u2028sep\u2029par", "next\\u{85}line\\u{2028}sep\\u{2029}par"},
      {"\xff\xfe 半个\xe5", "\xff\xfe 半个\xe5"},
  };
  for (const auto& c : cases) info(c.message);
  const std::string text = read_text(file);
  std::string expected;
  for (const auto& c : cases) expected += "[2025-03-14 09:05:07.042] [INFO] " + c.written + "\n";
  ASSERT_GE(text.size(), expected.size());
  EXPECT_EQ(text.substr(text.size() - expected.size()), expected);
}

TEST_F(LoggerTest, NothingIsWrittenWithoutAnInstalledLogger) {
  testing::replace_logger(nullptr);
  EXPECT_FALSE(lock_logger());
  bool built = false;
  // The lambda records that it ran, which shows that a costly message is not put together for
  // nothing.
  log_lazy(Level::Info, [&] {
    built = true;
    return std::string("不应出现");
  });
  EXPECT_FALSE(built) << "the message is built only when a logger exists";
  info("不应出现");

  auto owned = std::make_unique<Logger>();
  ASSERT_TRUE(owned->init());
  const fs::path file = owned->file_path();
  ASSERT_TRUE(install_logger(std::move(owned)));
  // A second logger is refused and the first stays in place, as the line written next proves.
  // Replacing one takes replace_logger.
  EXPECT_FALSE(install_logger(std::make_unique<Logger>())) << "the slot is filled once";
  info("之后");
  const std::string text = read_text(file);
  EXPECT_EQ(text.find("不应出现"), std::string::npos);
  EXPECT_NE(text.find("[INFO] 之后\n"), std::string::npos);
}

// A logs/ folder someone else chose (a link, another user's folder holding a
// link at today's name) is never written into nor cleaned: it is moved aside
// and a fresh private folder holds the log. Today's log itself is never
// opened through a link.
TEST_F(LoggerTest, LogsFolderOfSomeoneElsesChoosingIsMovedAside) {
  util::Clock::set(fixed_instant());
  // The user's own link to a private folder is moved aside too: the log
  // stays in a real folder.
  enum class Plant { LinkedFolder, ForeignFolderWithLinkedLog, LinkedLogInOurFolder, File };
  // The four plants are a link in place of the folder, a folder owned by another user, a linked
  // log in our own folder, and a plain file in place of the folder.
  for (const Plant plant :
       {Plant::LinkedFolder, Plant::ForeignFolderWithLinkedLog, Plant::LinkedLogInOurFolder, Plant::File}) {
    SCOPED_TRACE(static_cast<int>(plant));
    TempDir elsewhere;
    // Starting from nothing in every round also keeps the name "logs.aside-1" right for each of
    // them.
    fs::remove_all(data_dir());
    fs::create_directories(data_dir());
    fs::permissions(data_dir(), fs::perms(0700));
    const fs::path victim = elsewhere / "victim.txt";
    // Has the name of an old log, so a clean-up that followed the folder link would delete it.
    const fs::path old_log = elsewhere / "kvr-desk-20250313.log";
    write_text(victim, "victim\n");
    write_text(old_log, "someone's log\n");
    if (plant == Plant::LinkedFolder) {
      fs::create_directory_symlink(elsewhere.path(), logs_);
      fs::create_symlink(victim, elsewhere / "kvr-desk-20250314.log");
    } else if (plant == Plant::File) {
      write_text(logs_, "planted\n");
    } else {
      fs::create_directory(logs_);
      fs::create_symlink(victim, logs_ / "kvr-desk-20250314.log");
      // Giving a folder to another user needs root rights, so this case fails for an ordinary
      // user.
      if (plant == Plant::ForeignFolderWithLinkedLog) ASSERT_EQ(::chown(logs_.c_str(), 65534, 65534), 0);
    }
    Logger log;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto r = log.init();
    ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Called even after a failed init, where the line must simply be dropped.
    log.log("INFO", "a line");
    EXPECT_EQ(read_text(victim), "victim\n") << "nothing is appended where the link leads";
    EXPECT_EQ(read_text(old_log), "someone's log\n") << "the clean-up follows no link";
    // The folder is ours, so it is not moved. Opening today's log refuses the link and init fails
    // as a whole.
    if (plant == Plant::LinkedLogInOurFolder) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "打开日志文件失败: Too many levels of symbolic links (os error 40)");
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    const fs::path aside = data_dir() / "logs.aside-1";
    const char* why = plant == Plant::LinkedFolder ? "是符号链接" : plant == Plant::File ? "不是文件夹" : "不属于当前用户";
    EXPECT_EQ(err, "[数据目录] 文件夹 \"" + logs_.string() + "\" " + why + "，已移到 \"" + aside.string() +
                       "\"，并新建了私有文件夹\n");
    // A planted file keeps its content under the new name. For a linked folder the aside path is
    // itself the link, so the check passes through it to the linked log in the other folder.
    if (plant == Plant::File)
      EXPECT_EQ(read_text(aside), "planted\n") << "moved aside as it was";
    else
      EXPECT_TRUE(fs::is_symlink(aside / "kvr-desk-20250314.log")) << "moved aside as it was";
    struct stat st {};
    // lstat does not follow links, so a logs entry that were still a link would fail the folder
    // check.
    ASSERT_EQ(::lstat(logs_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    // The mask 07777 covers the set-id and sticky bits as well as the nine permission bits.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(log.file_path(), logs_ / "kvr-desk-20250314.log");
    EXPECT_NE(read_text(logs_ / "kvr-desk-20250314.log").find("a line"), std::string::npos);
  }
}

TEST_F(LoggerTest, InitFailures) {
  util::Clock::set(fixed_instant());
  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::string error;
  };
  // A file in place of the data folder is refused outright, unlike one in place of logs/, which is
  // moved aside.
  const std::vector<Case> cases = {
      {"data dir is a file", [&] { write_text(data_dir(), "x"); },
       "数据目录 \"" + data_dir().string() + "\" 不是文件夹，已拒绝使用"},
      {"log file is a folder", [&] { fs::create_directories(logs_ / "kvr-desk-20250314.log"); },
       "打开日志文件失败: Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    // Clears what the case before left behind, as each case prepares its own obstacle.
    fs::remove_all(data_dir());
    c.prepare();
    Logger log;
    auto r = log.init();
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
    log.log("INFO", "dropped");  // no file: dropped without a failure
  }
}

TEST_F(LoggerTest, ConcurrentLinesNeverInterleave) {
  auto owned = std::make_unique<Logger>();
  ASSERT_TRUE(owned->init());
  const fs::path file = owned->file_path();
  testing::replace_logger(std::move(owned));
  std::vector<std::thread> threads;
  // Six threads write 200 lines each, 1200 in all. A thread ends its lines with 200 copies of its
  // own letter, from 'a' to 'f', so a mixed line shows in its tail.
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) info("[测试] thread " + std::to_string(t) + " line " + std::to_string(i) +
                                         " " + std::string(200, 'a' + t));
    });
  for (auto& th : threads) th.join();
  const std::string text = read_text(file);
  const std::regex line(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] \[INFO\] (.*))");
  std::size_t pos = 0, count = 0;
  while (pos < text.size()) {
    const auto nl = text.find('\n', pos);
    // A last line without its line break would be a torn write.
    ASSERT_NE(nl, std::string::npos);
    const std::string l = text.substr(pos, nl - pos);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    // Leaves out the line written by init, which is in the same file but not part of the count.
    if (l.find("[测试] thread ") != std::string::npos) {
      const char c = l.back();
      EXPECT_EQ(l.substr(l.size() - 200), std::string(200, c));
      ++count;
    }
    pos = nl + 1;
  }
  EXPECT_EQ(count, 1200u);
}

// The descriptor of this process that has `file` open.
int descriptor_of(const fs::path& file) {
  // On Linux the entries of this folder are links to the files the process has open. An entry that
  // cannot be read sets `ec` and gives an empty path, which matches nothing. The answer is -1 when
  // the file is not open.
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec) == file) return std::stoi(e.path().filename().string());
  }
  return -1;
}

TEST_F(LoggerTest, LongMessagesKeepTheirHeadAndLength) {
  auto owned = std::make_unique<Logger>();
  ASSERT_TRUE(owned->init());
  const fs::path file = owned->file_path();
  testing::replace_logger(std::move(owned));
  // The id is 10,485,760 bytes long. With the 12 bytes of "[命令] id=" before it, the message has
  // the 10,485,772 bytes named in its logged form.
  const std::string huge_id(10 * 1024 * 1024, '7');
  std::string chinese;
  // 30,000 characters of three bytes each make the 90,000 bytes expected below.
  for (int i = 0; i < 30000; ++i) chinese += "中";
  // An OCR service's error answer of some KiB is logged whole.
  const std::string ocr_body = "[百度OCR] 识别失败: " + std::string(20000, 'e');
  struct Case {
    std::string message, logged;
  };
  // A message of exactly 65,536 bytes is still written whole. Beyond that the head is kept and the
  // original length is added. In the token case this length is 6 + 100,000, counted before
  // masking.
  const std::vector<Case> cases = {
      {ocr_body, ocr_body},
      {std::string(65536, 'x'), std::string(65536, 'x')},
      {"[命令] id=" + huge_id, "[命令] id=" + huge_id.substr(0, 65536 - 12) + "…(共 10485772 字节)"},
      // Cut before a whole character: 65,535 bytes are 21,845 characters.
      {chinese, chinese.substr(0, 65535) + "…(共 90000 字节)"},
      // A secret that runs past the kept part is still masked whole.
      {"token=" + std::string(100000, 's'), "token=***…(共 100006 字节)"},
  };
  for (const auto& c : cases) {
    // The size before the call marks where the new line begins.
    const auto before = fs::file_size(file);
    info(c.message);
    const std::string text = read_text(file).substr(before);
    const auto head = text.find("] [INFO] ");
    ASSERT_NE(head, std::string::npos);
    // Skips the 9 bytes of "] [INFO] " to reach the message itself.
    EXPECT_EQ(text.substr(head + 9), c.logged + "\n") << c.message.substr(0, 40);
  }
}

// A full disk fails every line: standard error hears of it once, and once
// more when lines are written again.
TEST_F(LoggerTest, FailedWritesAreToldOnceAndTheRecoveryToo) {
  auto owned = std::make_unique<Logger>();
  ASSERT_TRUE(owned->init());
  const fs::path file = owned->file_path();
  testing::replace_logger(std::move(owned));
  // The test swaps the file behind the logger's own descriptor, so the logger meets a failing
  // write without having been told anything.
  const int fd = descriptor_of(file);
  ASSERT_GE(fd, 0);
  // Writes to this Linux device fail with "No space left on device".
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  // The first dup2 closes the descriptor the logger had opened, so this second one is needed to
  // bring the file back. O_APPEND makes it go on at the end.
  const int again = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(full, 0);
  ASSERT_GE(again, 0);
  const auto run = [](const std::function<void()>& body) {
    ::testing::internal::CaptureStderr();
    body();
    return ::testing::internal::GetCapturedStderr();
  };
  const std::string full_disk = "写入日志失败: No space left on device (os error 28)\n";
  // The second round shows that the notice is armed again after a recovery. In each round three
  // failed lines give one notice, and two good lines give one about the recovery.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(run([&] {
                ASSERT_EQ(::dup2(full, fd), fd);
                for (int i = 0; i < 3; ++i) info("磁盘已满 " + std::to_string(i));
              }),
              full_disk);
    EXPECT_EQ(run([&] {
                ASSERT_EQ(::dup2(again, fd), fd);
                info("恢复 " + std::to_string(round));
                info("之后");
              }),
              "日志写入已恢复\n");
    const std::string text = read_text(file);
    EXPECT_NE(text.find("] [INFO] 恢复 " + std::to_string(round) + "\n"), std::string::npos);
    // Lines that failed are lost; they are not kept and written after the recovery.
    EXPECT_EQ(text.find("磁盘已满"), std::string::npos);
  }
  ::close(full);
  ::close(again);
}

TEST(RedactSecrets, MasksSecretValuesOnly) {
  // The name and its separator stay readable and only the value is replaced. A value ends at a
  // blank, "&", ";" or its closing quote, and an escaped quote inside a JSON value does not end
  // it. An empty value, as in "token=", gets no mask.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[邮件] 登录 user=a@b.c password=hunter2 ok", "[邮件] 登录 user=a@b.c password=*** ok"},
      {R"({"password":"p a\"ss","port":993})", R"({"password":"***","port":993})"},
      {"url?access_token=abc.def&x=1", "url?access_token=***&x=1"},
      {"Authorization: Bearer eyJhbGci.x.y", "Authorization: Bearer ***"},
      {"header Bearer abcdef123", "header Bearer ***"},
      {R"({"accessToken": "tok", "apiKey":"k1"})", R"({"accessToken": "***", "apiKey":"***"})"},
      {"client_secret = s3cr3t;", "client_secret = ***;"},
      {"授权码：ABCD1234 已保存", "授权码：*** 已保存"},
      {"密码: 123456", "密码: ***"},
      {"key sk-abcdefghijklmnop1234 used", "key sk-*** used"},
      // Not secrets: no separator after the word, or a longer word.
      {"[RAG] max_tokens: 512, token 数量 42", "[RAG] max_tokens: 512, token 数量 42"},
      {"[邮件] 密码错误，登录失败", "[邮件] 密码错误，登录失败"},
      {"password incorrect", "password incorrect"},
      {"token=", "token="},
      {"[统计ETL] 完成 100%", "[统计ETL] 完成 100%"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(redact_secrets(in), out) << in;
}

TEST(RedactSecrets, KnownSecretsAreMaskedWherePresent) {
  EXPECT_EQ(mask_known_secrets("refused key k-123 (k-123)", {"k-123"}), "refused key *** (***)");
  // A secret in percent-encoded form is a different text, so the caller lists both forms.
  EXPECT_EQ(mask_known_secrets("a%2Bb and a+b", {"a+b", "a%2Bb"}), "*** and ***");
  // The empty entry must be skipped, since an empty text would match at every position.
  EXPECT_EQ(mask_known_secrets("nothing here", {"", "absent"}), "nothing here");
  // A secret that the mask itself contains ends after one pass.
  EXPECT_EQ(mask_known_secrets("x*y", {"*"}), "x***y");
}

TEST_F(LoggerTest, SecretsNeverReachTheFile) {
  auto owned = std::make_unique<Logger>();
  ASSERT_TRUE(owned->init());
  const fs::path file = owned->file_path();
  testing::replace_logger(std::move(owned));
  // The caller passes plain text and does nothing about the secret; the masking happens on the way
  // to the file.
  info("[邮件] 连接 imap password=topsecret");
  EXPECT_EQ(read_text(file).find("topsecret"), std::string::npos);
}

}  // namespace
}  // namespace kvr::logger
