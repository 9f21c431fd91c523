/*
 * Pins down how the pdfplumber script's output becomes text and how a failed run is reported. The
 * first test hands output strings straight to the converter, without a process; the next two check
 * the script lookup and a real extraction from a fixture PDF. The last drives the runner with
 * small shell scripts through one options object that its steps change in turn, so each step
 * starts from the settings the previous one left.
 */
#include "pdf_extractor/script_runner.h"

#include "support/pdf_content_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

namespace kvr::pdf_extractor {
namespace {

TEST(ScriptRunner, OutputToText) {
  struct Case { const char* what; std::string out; std::string want; bool ok; };
  // On success want is the whole text, on failure only the start of the error. Success must be the
  // JSON boolean: the text "true" fails and the error member is reported. The raw text "x NL:1"
  // comes back alone, without the hotel name, while other raw text follows the fields under its
  // heading. The charge whose amount is the number 1, not text, gets no line.
  const Case cases[] = {
      {"warning before json", "warning\n{\"success\":true}", "解析 pdfplumber 输出失败: ", false},
      {"no text at all", R"({"success":true})", "", true},
      {"string success", R"({"success":"true","error":"bad"})", "pdfplumber 提取失败: bad", false},
      {"false without error", R"({"success":false})", "pdfplumber 提取失败: 未知错误", false},
      {"array", R"([1,2])", "pdfplumber 提取失败: 未知错误", false},
      {"coded raw text alone", R"({"success":true,"raw_text":"x NL:1","hotel_name":"H"})", "x NL:1", true},
      {"raw text only", R"({"success":true,"raw_text":"abc"})", "\n原始文本:\nabc", true},
      {"fields and charges", R"({"success":true,"raw_text":"r","hotel_name":"H","folio_number":"9","total_amount":5,
          "charges":[{"date":"d","description":"房费","amount":"1.00"},{"date":"d","description":"x","amount":1}]})",
       "酒店名称: H\n水单号: 9\n消费明细:\nd 房费 1.00\n\n原始文本:\nr", true},
      {"empty charges", R"({"success":true,"raw_text":"r","charges":[]})", "消费明细:\n\n原始文本:\nr", true},
      {"text member", R"({"success":true,"text":"t"})", "t", true},
  };
  for (const auto& c : cases) {
    auto r = pdfplumber_output_to_text(c.out);
    // Must be fatal: the branches below read the value or the error, and reading the wrong one is
    // undefined.
    ASSERT_EQ(r.has_value(), c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(*r, c.want) << c.what;
    } else {
      EXPECT_TRUE(r.error().starts_with(c.want)) << c.what << ": " << r.error();
    }
  }
}

TEST(ScriptRunner, FoundBesideTheProgram) {
  // The build copies scripts/ beside every program; the test program is one.
  auto candidates = pdfplumber_script_candidates();
  // front() on an empty list is undefined, so the test has to stop here.
  ASSERT_FALSE(candidates.empty());
  EXPECT_TRUE(std::filesystem::exists(candidates.front())) << candidates.front();
}

// The real script on a folio with the non-embedded STSong-Light font: this
// fails when only a fallback could read it.
TEST(ScriptRunner, RealScriptReadsNonEmbeddedCjkFont) {
  const auto pdf = std::filesystem::path(KVR_TEST_FIXTURES) / "pdf" / "folio_hilton_stsong.pdf";
  auto r = run_pdfplumber_extractor(pdf, "crown_plaza");
  ASSERT_TRUE(r) << r.error();
  EXPECT_NE(r->find("原始文本:\n深圳希尔顿酒店 Hilton Shenzhen\nGuest Name\n张三\n"), std::string::npos) << *r;
  EXPECT_NE(r->find("05/01/24 房费 588.00"), std::string::npos);
}

TEST(ScriptRunner, FailuresOfTheProcess) {
  auto script = [](const std::string& name, const std::string& body) {
    return test_support::write_temp_file(name, body);
  };
  ScriptRunnerOptions o;
  // The shell takes the interpreter's place and gets the script file as its argument, so the
  // bodies below need neither a shebang nor execute permission.
  o.interpreter = "/bin/sh";
  o.timeout = std::chrono::milliseconds(500);

  // The background sleep outlives the 500 ms timeout by far. The 10 s bound below lies between the
  // two, so it fails if the call waits for the sleeping child.
  o.script_path = script("hang.sh", "sleep 30 &\nwait\n");
  const auto start = std::chrono::steady_clock::now();
  auto r = run_pdfplumber_extractor("/x.pdf", "crown_plaza", o);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("执行 pdfplumber 脚本失败: ")) << r.error();

  // The exit status outranks the output: stdout holds a valid success object, yet exit 1 makes the
  // run fail with stderr as the message.
  o.script_path = script("fail.sh", "echo '{\"success\":true,\"text\":\"x\"}'\necho boom >&2\nexit 1\n");
  r = run_pdfplumber_extractor("/x.pdf", "crown_plaza", o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "pdfplumber 脚本执行失败: boom\n");

  // The PDF path reaches the script as its raw bytes.
  o.script_path = script("echo.sh", "printf '%s' \"$1\" > \"$(dirname \"$0\")/arg.bin\"\n"
                                    "printf '{\"success\":true,\"text\":\"%s|%s|%s|%s\"}' \"$2\" \"$3\" \"$4\" \"$5\"\n");
  // The byte 0xFF cannot occur in UTF-8 and the space would split an unquoted argument, so a text
  // conversion or a shell command line on the way would change this path.
  const std::string raw_path = "/tmp/a b\xff.pdf";
  r = run_pdfplumber_extractor(raw_path, "crown_plaza", o);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "--mode|crown_plaza|--output|json");
  std::ifstream arg(o.script_path->parent_path() / "arg.bin", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(arg), {}), raw_path);

  o.script_path = "/nonexistent/dir/pdfplumber_extractor.py";
  r = run_pdfplumber_extractor("/x.pdf", "crown_plaza", o);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("pdfplumber 脚本不存在: \"")) << r.error();

  // Without a script path the runner looks the script up itself, which leaves the missing
  // interpreter as the cause of the failure.
  o.script_path.reset();
  o.interpreter = "/nonexistent/python3";
  r = run_pdfplumber_extractor("/x.pdf", "crown_plaza", o);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("执行 pdfplumber 脚本失败: ")) << r.error();
}

}  // namespace
}  // namespace kvr::pdf_extractor
