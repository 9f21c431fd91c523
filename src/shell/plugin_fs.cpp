// The file-system plugin: what the page is granted (exists, mkdir, reading)
// inside the plugin-wide path scope; every path is resolved (symbolic links
// followed, ".." refused) before the scope is checked.
#include "shell/plugin.h"
#include "lib/file_io.h"
#include "lib/os_error.h"
#include "shell/scope.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <set>
#include <mutex>

namespace kvr::shell {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Computes each result in run() and responds once in handle(), so the branches of run() can simply
// return. The only state kept between calls is the table of open line readers.
class FsPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "fs"; }

  bool handle(PluginCall& c) override {
    // A command must be listed here and have its own branch in run(): what matches no branch there
    // ends as read_file.
    static const std::set<std::string_view> kCommands = {"exists", "mkdir", "read_dir", "read_file",
                                                         "read_text_file", "read_text_file_lines",
                                                         "read_text_file_lines_next"};
    if (!kCommands.contains(c.command)) return false;
    c.respond(run(c));
    return true;
  }

 private:
  // Without a plugin scope every path is refused. Callers must use the path returned here and not
  // the raw argument, since this is the one the scope check admitted.
  std::expected<fs::path, std::string> scoped(PluginCall& c, const std::string& cmd) {
    auto p = string_arg(c.args, "path", cmd);
    if (!p) return std::unexpected(p.error());
    if (c.access.plugin_scope == nullptr) return std::unexpected(fmt::format("forbidden path: {}", *p));
    return scope_admits_path(*c.access.plugin_scope, *p, c.env->home);
  }

  lib::CommandResult run(PluginCall& c) {
    const std::string cmd = "plugin:fs|" + std::string(c.command);
    // Handled before the scope check because it carries no path, only the id of a reader whose
    // path was checked when it was opened.
    if (c.command == "read_text_file_lines_next") {
      auto rid = c.args.find("rid");
      if (rid == c.args.end() || !rid->is_number_unsigned()) return std::unexpected("resource id is invalid");
      // Held while the line is read, so two calls on one reader get different lines and neither
      // sees the entry erased under it.
      std::lock_guard lock(mu_);
      auto it = readers_.find(rid->get<std::uint64_t>());
      if (it == readers_.end()) return std::unexpected("resource id is invalid");
      std::string line;
      // The end is reported by a call of its own: "a\nb" gives ["a", false], ["b", false], [null,
      // true]. The reader is then gone, and its id is invalid.
      if (!std::getline(*it->second, line)) {
        readers_.erase(it);
        return json::array({nullptr, true});
      }
      // The file is opened in binary mode, so a CRLF line still ends in '\r' here.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return json::array({line, false});
    }
    auto path = scoped(c, cmd);
    if (!path) return std::unexpected(path.error());
    std::error_code ec;
    if (c.command == "exists") return fs::exists(*path, ec);
    if (c.command == "mkdir") {
      const bool recursive = c.args.contains("options") && c.args["options"].value("recursive", false);
      // create_directories returns false for a folder that is already there, so only `ec` counts
      // in the recursive case. Without recursive, an existing folder is an error.
      bool ok = recursive ? (fs::create_directories(*path, ec), !ec) : fs::create_directory(*path, ec);
      if (!ok || ec) return std::unexpected(fmt::format("创建目录失败: {}", ec ? ec.message() : "exists"));
      return nullptr;
    }
    if (c.command == "read_dir") {
      json out = json::array();
      for (const auto& e : fs::directory_iterator(*path, ec)) {
        // Kept apart from `ec`, so one entry whose type cannot be read shows false flags and does
        // not fail the listing.
        std::error_code e2;
        out.push_back({{"name", e.path().filename().string()},
                       {"isDirectory", e.is_directory(e2)},
                       {"isFile", e.is_regular_file(e2)},
                       {"isSymlink", e.is_symlink(e2)}});
      }
      if (ec) return std::unexpected(fmt::format("读取目录失败: {}", ec.message()));
      return out;
    }
    // Keeps folders, FIFOs and devices away from the readers below.
    if (!fs::is_regular_file(*path, ec)) return std::unexpected(fmt::format("读取文件失败: {}", path->string()));
    if (c.command == "read_text_file_lines") {
      auto in = std::make_unique<std::ifstream>(*path, std::ios::binary);
      if (!*in) return std::unexpected(fmt::format("读取文件失败: {}", path->string()));
      std::lock_guard lock(mu_);
      const std::uint64_t rid = next_rid_++;
      readers_[rid] = std::move(in);
      return rid;
    }
    auto text = lib::read_whole_file(path->string());
    if (!text) return std::unexpected("读取文件失败: " + lib::os_error_text(text.error()));
    if (c.command == "read_text_file") return json(*text);
    json bytes = json::array();
    // Through unsigned char, so bytes above 127 come out as 128 to 255 and not as negative
    // numbers.
    for (unsigned char ch : *text) bytes.push_back(ch);
    return bytes;
  }

  // Guards readers_ and next_rid_.
  std::mutex mu_;
  std::map<std::uint64_t, std::unique_ptr<std::ifstream>> readers_;
  std::uint64_t next_rid_ = 1;
};

}  // namespace

PluginPtr make_fs_plugin() { return std::make_unique<FsPlugin>(); }

}  // namespace kvr::shell
