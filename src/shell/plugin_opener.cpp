// The opener plugin: URLs and folders handed to the desktop's default
// program (GIO), never through a command interpreter.
#include "lib/file_commands.h"
#include "shell/plugin.h"
#include "shell/scope.h"

#include <fmt/format.h>
#include <gio/gio.h>

namespace kvr::shell {

namespace {

// Hands the URI to GIO, which picks the default handler. A null return error still gives a usable
// text, and success is an empty expected.
std::expected<void, std::string> launch_uri(const std::string& uri) {
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) {
    // The message is copied before the GError that owns its text is freed; freeing it falls to
    // this function.
    std::string msg = err ? err->message : "unknown error";
    if (err) g_error_free(err);
    return std::unexpected(fmt::format("打开失败: {}", msg));
  }
  return {};
}

class OpenerPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "opener"; }
  bool handle(PluginCall& c) override {
    const std::string cmd = "plugin:opener|" + std::string(c.command);
    if (c.command == "open_url") {
      auto url = string_arg(c.args, "url", cmd);
      // The comma operator answers first and then yields true: a refused call still counts as
      // handled, so Shell::route_now adds no second, not-found answer.
      if (!url) return c.respond(std::unexpected(url.error())), true;
      // Without a plugin scope no URL is admitted, so a missing scope refuses just as an unmatched
      // one does.
      if (c.access.plugin_scope == nullptr || !scope_admits_url(*c.access.plugin_scope, *url)) {
        return c.respond(std::unexpected(fmt::format("Not allowed to open url {}", *url))), true;
      }
      auto r = launch_uri(*url);
      c.respond(r ? lib::CommandResult(nullptr) : std::unexpected(r.error()));
      return true;
    }
    if (c.command == "reveal_item_in_dir") {
      // A path is judged by the file-system scope: the page may show only
      // folders it may read.
      auto p = string_arg(c.args, "path", cmd);
      if (!p) return c.respond(std::unexpected(p.error())), true;
      // The scope is looked up under "fs" in the whole access list, since c.access belongs to the
      // opener call itself. With no such entry each path is refused.
      const auto& scopes = c.env->context->access.plugin_scopes;
      auto fs_scope = scopes.find("fs");
      if (fs_scope == scopes.end()) return c.respond(std::unexpected(fmt::format("forbidden path: {}", *p))), true;
      auto resolved = scope_admits_path(fs_scope->second, *p, c.env->home);
      if (!resolved) return c.respond(std::unexpected(resolved.error())), true;
      // Uses the resolved path that was checked, not the request's text, so a symbolic link cannot
      // lead to another folder than the one judged. The parent is opened: /home/a/docs/x.txt opens
      // /home/a/docs.
      auto r = launch_uri(lib::file_uri_for_path(resolved->parent_path().string()));
      c.respond(r ? lib::CommandResult(nullptr) : std::unexpected(r.error()));
      return true;
    }
    return false;
  }
};

// The dialog plugin is registered, but the page holds no grant for it: native
// dialogs are opened by backend commands through the application handle.
class DialogPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "dialog"; }
  bool handle(PluginCall& c) override {
    if (c.command != "message" && c.command != "open" && c.command != "save") return false;
    // The responder is copied into the callbacks because they may run after handle has returned
    // and c is gone, as with HeadlessHandle's open dialog, which answers on another thread.
    auto respond = c.respond;
    lib::FileDialogRequest req;
    if (auto t = c.args.find("title"); t != c.args.end() && t->is_string()) req.title = t->get<std::string>();
    bool ok = false;
    if (c.command == "save") {
      // An empty optional, meaning no choice was made, becomes JSON null rather than an error.
      ok = c.app->save_file_dialog(req, [respond](std::optional<std::string> p) {
        respond(p ? nlohmann::json(*p) : nlohmann::json(nullptr));
      });
    } else if (c.command == "open") {
      ok = c.app->open_file_dialog(req, [respond](std::optional<std::vector<std::string>> p) {
        respond(p ? nlohmann::json(*p) : nlohmann::json(nullptr));
      });
    } else {
      respond(std::unexpected("plugin:dialog|message is not supported on this platform"));
      return true;
    }
    // False means the handle took no request, as HeadlessHandle does for saving, so the answer has
    // to come from here.
    if (!ok) respond(std::unexpected("no window to show the dialog in"));
    return true;
  }
};

}  // namespace

PluginPtr make_opener_plugin() { return std::make_unique<OpenerPlugin>(); }
PluginPtr make_dialog_plugin() { return std::make_unique<DialogPlugin>(); }

}  // namespace kvr::shell
