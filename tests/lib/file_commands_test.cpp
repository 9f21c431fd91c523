/*
 * Runs the save dialog flow against a fake shell, and the base64 reader against small files. In
 * the flow the source file is looked at first, then the request goes to the on_save handler, and
 * the chosen path comes back through a callback, perhaps from another thread or too late. The
 * outcome lands in an AnswerBox, which the tests wait on and whose count shows that a request is
 * answered once.
 */
#include "lib/file_commands.h"
#include "lib/test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

namespace kvr::lib {
namespace {

using test::AnswerBox;
using test::FakeApp;
using test::TempDir;
namespace fs = std::filesystem;

// Answers that come are taken at once, so a patient limit costs nothing and
// holds on a loaded machine; the timeout case gives up at its first look.
constexpr DialogWait kPatientWait{std::chrono::milliseconds(60000), std::chrono::milliseconds(5)};
// With a limit of zero the wait ends before a held answer can come, so the timeout tests need no
// real delay.
constexpr DialogWait kNoWait{std::chrono::milliseconds(0), std::chrono::milliseconds(5)};

// The dialog answers `chosen` (nullopt: cancel) from a thread of its own.
FakeApp::SaveHandler answer_with(std::optional<std::string> chosen) {
  // The path is captured by value because the detached thread may still run after this handler has
  // returned.
  return [chosen](FileDialogRequest, std::function<void(std::optional<std::string>)> done) {
    std::thread([chosen, done = std::move(done)] { done(chosen); }).detach();
    // True says the request was handed over; the answer itself comes later through the callback.
    return true;
  };
}

struct SaveCase {
  const char* what;
  std::string source_content;  // written to <tmp>/source.pdf
  std::string target;          // relative to tmp
  std::optional<std::string> existing;
  std::string expected_error;  // empty: success with the target's path
};

TEST(SaveFileDialog, WritesTheSourceWhereTheUserChose) {
  // The old file is 100 bytes and the source 13, so a write that did not truncate would leave 87
  // old bytes behind. The nested case needs three folders created first.
  const std::vector<SaveCase> cases = {
      {"new file", "%PDF-1.4 data", "out.pdf", std::nullopt, ""},
      {"new nested folders", "%PDF-1.4 data", "a/b/c/out.pdf", std::nullopt, ""},
      {"existing file replaced", "%PDF-1.4 data", "old.pdf", std::string(100, 'x'), ""},
      {"empty source", "", "empty.pdf", std::nullopt, "保存的文件大小为0"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    test::write_text(tmp / "source.pdf", c.source_content);
    if (c.existing) test::write_text(tmp / c.target, *c.existing);
    auto app = std::make_shared<FakeApp>();
    const std::string target = (tmp / c.target).string();
    app->on_save = answer_with(target);
    AnswerBox box;
    save_file_via_dialog(app, "建议名.pdf", (tmp / "source.pdf").string(), box.responder(), kPatientWait);
    auto r = box.wait();
    if (c.expected_error.empty()) {
      ASSERT_TRUE(r) << c.what << ": " << r.error();
      EXPECT_EQ(*r, target) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), c.expected_error) << c.what;
    }
    // Checked for the failing case too: an empty source is reported as an error, yet the zero-byte
    // target stays on disk.
    EXPECT_TRUE(fs::exists(target)) << c.what;
    EXPECT_EQ(test::read_text(target), c.source_content) << c.what;
    ASSERT_EQ(app->save_requests().size(), 1u);
    const auto req = app->save_requests()[0];
    EXPECT_EQ(req.default_name, "建议名.pdf");
    EXPECT_TRUE(req.title.empty() && req.filters.empty() && req.starting_directory.empty());
    // The responder must be called exactly once, on success and on failure.
    EXPECT_EQ(box.count(), 1);
  }
}

TEST(SaveFileDialog, CancelAnswersNullAndWritesNothing) {
  TempDir tmp;
  test::write_text(tmp / "source.pdf", "data");
  auto app = std::make_shared<FakeApp>();
  app->on_save = answer_with(std::nullopt);
  AnswerBox box;
  save_file_via_dialog(app, "", (tmp / "source.pdf").string(), box.responder(), kPatientWait);
  auto r = box.wait();
  ASSERT_TRUE(r);
  // Cancelling is a success with a null value, so callers must tell it apart from a path, not from
  // an error.
  EXPECT_TRUE(r->is_null());
  EXPECT_EQ(app->save_requests().at(0).default_name, "");
}

TEST(SaveFileDialog, MissingSourceFailsBeforeAnyDialog) {
  TempDir tmp;
  auto app = std::make_shared<FakeApp>();
  // This handler would cancel and so give null. Getting an error instead shows that the source is
  // checked before the dialog is asked for.
  app->on_save = answer_with(std::nullopt);
  AnswerBox box;
  save_file_via_dialog(app, "x", (tmp / "missing.pdf").string(), box.responder(), kPatientWait);
  auto r = box.wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "读取源文件失败: No such file or directory (os error 2)");
  EXPECT_TRUE(app->save_requests().empty());
}

TEST(SaveFileDialog, TimesOutAndIgnoresALateAnswer) {
  TempDir tmp;
  test::write_text(tmp / "source.pdf", "data");
  const std::string late_target = (tmp / "late.pdf").string();
  // Keeps the callback so that the test can answer after the timeout. The mutex guards it because
  // the handler may run on another thread.
  std::function<void(std::optional<std::string>)> held;
  std::mutex m;
  auto app = std::make_shared<FakeApp>();
  app->on_save = [&](FileDialogRequest, std::function<void(std::optional<std::string>)> done) {
    std::lock_guard<std::mutex> g(m);
    held = std::move(done);
    return true;
  };
  AnswerBox box;
  save_file_via_dialog(app, "x", (tmp / "source.pdf").string(), box.responder(), kNoWait);
  auto r = box.wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "保存对话框超时");
  {
    std::lock_guard<std::mutex> g(m);
    ASSERT_TRUE(held);
    // The late call must neither copy the file nor answer a second time, which the two checks
    // below confirm.
    held(late_target);  // the user picks a path after the timeout
  }
  EXPECT_FALSE(fs::exists(late_target));
  EXPECT_EQ(box.count(), 1);

  // A request the shell cannot hand over ends the same way.
  auto refusing = std::make_shared<FakeApp>();
  AnswerBox box2;
  save_file_via_dialog(refusing, "x", (tmp / "source.pdf").string(), box2.responder(), kNoWait);
  auto r2 = box2.wait();
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error(), "保存对话框超时");
}

TEST(SaveFileDialog, FolderThatCannotBeCreated) {
  TempDir tmp;
  test::write_text(tmp / "source.pdf", "data");
  // A regular file in the middle of the path stops the folders from being created, even for root.
  test::write_text(tmp / "blocker", "a file where a folder should be");
  auto app = std::make_shared<FakeApp>();
  app->on_save = answer_with((tmp / "blocker" / "sub" / "out.pdf").string());
  AnswerBox box;
  save_file_via_dialog(app, "x", (tmp / "source.pdf").string(), box.responder(), kPatientWait);
  auto r = box.wait();
  ASSERT_FALSE(r);
  // Finding the prefix at position 0 means the message starts with it; the system's reason
  // follows.
  EXPECT_EQ(r.error().rfind("创建目录失败: ", 0), 0u) << r.error();
}

TEST(ReadFileAsBase64, PaddedStandardAlphabet) {
  TempDir tmp;
  // Lengths 0 to 3 cover both kinds of padding and none. The bytes fb ff fe split into the six-bit
  // values 62, 63, 63, 62, giving "+//+", which the URL-safe alphabet would spell differently. The
  // last content needs its length of 4 given, or the string would end at its leading zero byte.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"}, {"\xfb\xff\xfe", "+//+"},
      {std::string("\0\x01\x02\x03", 4), "AAECAw=="}};
  for (const auto& [content, expected] : cases) {
    test::write_text(tmp / "f.bin", content);
    auto r = read_file_as_base64((tmp / "f.bin").string());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->value(), expected);
  }
  auto missing = read_file_as_base64((tmp / "missing").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "读取文件失败: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kvr::lib
