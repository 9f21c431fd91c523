// The key-value store plugin: JSON files (two-space indent, 0600) in the
// application data directory, one per store name. Every change is written
// at once, so nothing is lost when the program ends unexpectedly.
#include "shell/plugin.h"
#include "lib/file_io.h"
#include "lib/os_error.h"
#include "lib/private_files.h"
#include "util/file_name.h"
#include "shell/store.h"

#include <fmt/format.h>

#include <map>
#include <set>
#include <mutex>

namespace kvr::shell {

// A file that does not exist yields an empty object, so a new store can be loaded before its first
// write. The ordered type keeps keys in the order they were inserted.
std::expected<nlohmann::ordered_json, std::string> load_store_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return nlohmann::ordered_json::object();
  auto text = lib::read_whole_file(path.string());
  if (!text) return std::unexpected("读取文件失败: " + lib::os_error_text(text.error()));
  // With exceptions turned off, bad JSON comes back as a discarded value. Valid JSON with another
  // root, such as [1], is refused too, since the store commands look up keys.
  auto j = nlohmann::ordered_json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::unexpected(fmt::format("存储文件格式错误: {}", path.filename().string()));
  return j;
}

std::expected<void, std::string> save_store_file(const std::filesystem::path& path, const nlohmann::ordered_json& data) {
  if (auto ec = lib::create_private_directories(path.parent_path())) {
    return std::unexpected("创建目录失败: " + lib::os_error_text(ec));
  }
  if (auto ec = lib::write_private_file(path, data.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n")) {
    return std::unexpected("写入文件失败: " + lib::os_error_text(ec));
  }
  return {};
}

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Keeps loaded stores in memory under numeric resource ids. A page first gets an id through load
// or get_store, then passes it as `rid` to the other commands, which work on the memory copy;
// changes go on to the file.
class StorePlugin final : public Plugin {
 public:
  std::string_view name() const override { return "store"; }

  bool handle(PluginCall& c) override {
    static const std::set<std::string_view> kCommands = {"clear", "delete", "entries", "get", "get_store",
                                                         "has", "keys", "length", "load", "reload",
                                                         "reset", "save", "set", "values"};
    // An unknown command returns before anything is answered, leaving the not-found reply to the
    // caller.
    if (!kCommands.contains(c.command)) return false;
    // run has released the mutex by the time its result reaches the responder, so answering never
    // happens under the lock.
    c.respond(run(c));
    return true;
  }

 private:
  struct Store {
    std::filesystem::path path;
    ordered_json data;
  };

  lib::CommandResult run(PluginCall& c) {
    const std::string cmd = "plugin:store|" + std::string(c.command);
    // Held through file reads and writes as well, so two changes cannot interleave and the file is
    // written in the order memory changed.
    std::lock_guard lock(mu_);
    if (c.command == "load" || c.command == "get_store") {
      auto p = string_arg(c.args, "path", cmd);
      if (!p) return std::unexpected(p.error());
      // A name that cleaning would alter is refused rather than quietly changed, so two different
      // names cannot end up at the same file.
      if (p->empty() || util::clean_file_name(*p, "") != *p) return std::unexpected(fmt::format("无效的存储文件名: {}", *p));
      const auto path = c.env->data_dir / *p;
      // A path already loaded gives back its existing id. Two ids for one file would hold separate
      // copies, and each write would undo the other's changes.
      for (const auto& [rid, s] : stores_) {
        if (s.path == path) return rid;
      }
      // get_store only looks up: null says the store is not loaded, and no file is read.
      if (c.command == "get_store") return nullptr;
      auto data = load_store_file(path);
      if (!data) return std::unexpected(data.error());
      // The id is taken only after the file was read, so a failed load leaves no entry behind.
      const std::uint64_t rid = next_rid_++;
      stores_[rid] = Store{path, std::move(*data)};
      return rid;
    }
    auto rid_it = c.args.find("rid");
    // Only a non-negative JSON integer passes: -1, 1.5 and "1" are all refused here.
    if (rid_it == c.args.end() || !rid_it->is_number_unsigned()) {
      return std::unexpected(fmt::format("invalid args `rid` for command `{}`: expected a resource id", cmd));
    }
    auto it = stores_.find(rid_it->get<std::uint64_t>());
    if (it == stores_.end()) return std::unexpected("resource id is invalid");
    Store& s = it->second;
    // Read on demand, because commands such as length or clear take no key and must not fail for
    // lack of one.
    auto key = [&]() { return string_arg(c.args, "key", cmd); };

    if (c.command == "get") {
      auto k = key();
      if (!k) return std::unexpected(k.error());
      // The second element tells a stored null from an absent key: [null, true] against [null,
      // false].
      if (!s.data.contains(*k)) return ordered_json::array({nullptr, false});
      return ordered_json::array({s.data[*k], true});
    }
    if (c.command == "has") {
      auto k = key();
      if (!k) return std::unexpected(k.error());
      return s.data.contains(*k);
    }
    if (c.command == "keys" || c.command == "values" || c.command == "entries") {
      ordered_json out = ordered_json::array();
      for (auto& [k, v] : s.data.items()) {
        if (c.command == "keys") out.push_back(k);
        else if (c.command == "values") out.push_back(v);
        else out.push_back(ordered_json::array({k, v}));
      }
      return out;
    }
    if (c.command == "length") return s.data.size();
    if (c.command == "reload") {
      // The file is read into a separate value first, so a failed reload leaves the data in memory
      // as it was.
      auto data = load_store_file(s.path);
      if (!data) return std::unexpected(data.error());
      s.data = std::move(*data);
      return nullptr;
    }
    if (c.command == "save") {
      auto r = save_store_file(s.path, s.data);
      if (!r) return std::unexpected(r.error());
      return nullptr;
    }
    // The changing commands write the file at once.
    if (c.command == "set") {
      auto k = key();
      if (!k) return std::unexpected(k.error());
      // Only a missing field is refused; an explicit null is a value and is stored.
      if (!c.args.contains("value")) return std::unexpected(fmt::format("invalid args `value` for command `{}`: missing field `value`", cmd));
      // The arguments use the plain json type and the store the ordered one, so the value crosses
      // over as text.
      s.data[*k] = ordered_json::parse(c.args["value"].dump());
    } else if (c.command == "delete") {
      auto k = key();
      if (!k) return std::unexpected(k.error());
      const bool had = s.data.erase(*k) > 0;
      // Deleting an absent key changes nothing, so the file is not rewritten.
      if (!had) return false;
      auto r = save_store_file(s.path, s.data);
      if (!r) return std::unexpected(r.error());
      return true;
    } else {  // clear, reset
      // There are no default values in this plugin, so reset empties the store just as clear does.
      s.data = ordered_json::object();
    }
    // set, clear and reset meet here for their write; delete has already returned with its own
    // answer.
    auto r = save_store_file(s.path, s.data);
    if (!r) return std::unexpected(r.error());
    return nullptr;
  }

  std::mutex mu_;
  // No command removes an entry, so an id stays valid as long as the plugin lives.
  std::map<std::uint64_t, Store> stores_;
  std::uint64_t next_rid_ = 1;
};

}  // namespace

PluginPtr make_store_plugin() { return std::make_unique<StorePlugin>(); }

}  // namespace kvr::shell
