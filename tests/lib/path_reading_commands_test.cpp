// Every command that reads a path the page gives, against paths that are no
// regular file or that hold a NUL: each answers at once with the reason, never
// waits on a FIFO, never reads a device without end, never reads a shorter path.
#include "support/command_db_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

namespace kvr::lib {
namespace {

using nlohmann::json;
using namespace std::string_literals;

class PathReadingCommands : public test::CommandDbTest {
 protected:
  // The error text a command gives for `path` (or what it answered instead).
  std::string error_of(const std::string& name, const std::string& path) {
    if (name == "batch_extract_pdf") {
      auto r = call(name, {{"filePaths", {path}}});
      if (!r) return "ERR:" + r.error();
      const json& outcome = (*r)[0][1];
      return outcome.contains("Err") ? outcome["Err"].get<std::string>() : outcome.dump();
    }
    if (name == "start_virtual_archive") {
      // The run goes on with its other files: the copy's failure is its log line.
      json file = {{"path", path}, {"filename", "发票.pdf"}, {"size", 1}, {"ticket_type", "hotel_invoice"},
                   {"confidence", 0.9}, {"is_ticket", true}};
      const std::size_t before = app_->events().size();
      auto r = call(name, {{"options", {{"files", json::array({file})}}}});
      if (!r) return "ERR:" + r.error();
      const auto events = app_->events();
      for (std::size_t i = before; i < events.size(); ++i) {
        const std::string message = events[i].second.value("message", "");
        if (auto at = message.find("复制错误: "); at != std::string::npos) return message.substr(at);
      }
      return "no copy error in the run's log";
    }
    json args = {{"filePath", path}};
    if (name == "save_file_dialog") args["defaultPath"] = "x.pdf";
    auto r = call(name, std::move(args));
    return r ? "answered " + r->dump().substr(0, 40) : r.error();
  }
};

TEST_F(PathReadingCommands, OnlyRegularFilesAreRead) {
  const std::string fifo = (tmp_.path() / "pipe.pdf").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string real = (tmp_.path() / "real.pdf").string();
  test::write_text(real, "%PDF-1.4 not much");
  const std::string dir = (tmp_.path() / "folder.pdf").string();
  std::filesystem::create_directory(dir);

  const std::string not_regular = "不是普通文件（只能读取普通文件）";
  const std::string nul = "路径中含有空字符";
  struct PathCase {
    const char* what;
    std::string path;
    std::string reason;
  };
  const std::vector<PathCase> paths = {
      {"FIFO", fifo, not_regular},
      {"endless device", "/dev/zero", not_regular},
      {"directory", dir, "Is a directory"},  // the system's words, as always
      {"NUL inside", real + "\0.txt"s, nul},
  };
  struct CommandCase {
    std::string name;
    std::string prefix;  // the command's words before the reason
  };
  const std::vector<CommandCase> commands = {
      {"read_file_as_base64", "读取文件失败: "},     {"save_file_dialog", "读取源文件失败: "},
      {"extract_pdf_content", "读取PDF文件失败: "},  {"extract_pdf_text_only", "读取PDF文件失败: "},
      {"batch_extract_pdf", "读取PDF文件失败: "},    {"start_virtual_archive", "复制错误: "},
  };
  for (const auto& c : commands) {
    for (const auto& p : paths) {
      const std::string error = error_of(c.name, p.path);
      EXPECT_TRUE(error.starts_with(c.prefix + p.reason)) << c.name << " / " << p.what << ": " << error;
      // Should a reader still wait on the FIFO, a writer's open and close lets it go.
      const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (w >= 0) ::close(w);
    }
  }
}

}  // namespace
}  // namespace kvr::lib
