// The shell's plugins and what they are given for each admitted call.
#pragma once

#include "lib/invoke.h"
#include "shell/access.h"
#include "shell/context.h"
#include "shell/events.h"

#include <filesystem>
#include <memory>
#include <string_view>

namespace kvr::shell {

// Live facts about the window (when there is one); getters answer from the
// configuration otherwise.
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  // Runs on the interface thread and answers the window's state as JSON
  // (keys as the window getters name them); null when the window is gone.
  virtual nlohmann::json window_state() = 0;
};

// Everything a plugin may use; lives as long as the shell.
struct ShellEnv {
  const AppContext* context = nullptr;
  std::filesystem::path data_dir;        // per-user application data (0700)
  std::filesystem::path local_data_dir;  // per-user local data: the cookie jar's place
  // local_data_dir once its way was judged safe at the start; empty when it
  // was refused: the program then keeps no cookie jar.
  std::filesystem::path jar_folder;
  std::filesystem::path home;
  EventHub* events = nullptr;
  WindowHost* window = nullptr;          // null when headless
  bool allow_plain_http_remote = false;  // plain http to non-loopback hosts
};

struct PluginCall {
  std::string_view command;  // the part after "|"
  nlohmann::json args;
  Admitted access;
  const ShellEnv* env = nullptr;
  lib::AppHandlePtr app;
  lib::Responder respond;
};

class Plugin {
 public:
  virtual ~Plugin() = default;
  // The group name in command keys ("fs" for "plugin:fs|read_dir").
  virtual std::string_view name() const = 0;
  // Takes the call (answering it exactly once, now or later) when the command
  // is one of the plugin's; false leaves the call untouched.
  virtual bool handle(PluginCall& call) = 0;
  // Called once when the shell is built, before any call.
  virtual void on_start(const ShellEnv&) {}
  // Called once when the application exits.
  virtual void on_exit(const ShellEnv&) {}
};

using PluginPtr = std::unique_ptr<Plugin>;

// The five plugins, and the shell core groups (app, event, path, window,
// webview, resources; menu, tray and image answer "not supported").
PluginPtr make_opener_plugin();
PluginPtr make_fs_plugin();
PluginPtr make_dialog_plugin();
PluginPtr make_store_plugin();
PluginPtr make_http_plugin();
std::vector<PluginPtr> make_core_groups();

// Reads a string argument; the error is the command's argument error.
std::expected<std::string, std::string> string_arg(const nlohmann::json& args, std::string_view key,
                                                    std::string_view command);

}  // namespace kvr::shell
