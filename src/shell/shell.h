// The web-view shell: built from the invoke key, the plugins, the setup step,
// the invoke handler and the generated context; runs the bridge and either
// the window or the headless loop.
#pragma once

#include "lib/app_handle.h"
#include "lib/invoke.h"
#include "shell/bridge.h"
#include "shell/context.h"
#include "shell/plugin.h"

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kvr::shell {

using SetupHook = std::function<std::expected<void, std::string>(const lib::AppHandlePtr&)>;
using InvokeHandler = std::function<bool(lib::Invoke)>;

enum class FrontEnd { Auto, Window, Headless };

struct RunOptions {
  FrontEnd front_end = FrontEnd::Auto;
  int port = 0;
  std::filesystem::path data_dir;        // empty: the application data directory
  std::filesystem::path local_data_dir;  // empty: the per-user local data directory
  bool allow_plain_http_remote = false;
};

class Shell;

class ShellBuilder {
 public:
  explicit ShellBuilder(std::string invoke_key);
  ShellBuilder& plugin(PluginPtr p);
  ShellBuilder& setup(SetupHook hook);
  ShellBuilder& invoke_handler(InvokeHandler handler);
  // The plugin names in registration order.
  std::vector<std::string> plugin_names() const;
  // Starts the bridge on the context's assets. Fails when it cannot listen.
  std::expected<std::unique_ptr<Shell>, std::string> build(AppContext context, RunOptions options);

 private:
  std::string key_;
  std::vector<PluginPtr> plugins_;
  SetupHook setup_;
  InvokeHandler invoke_;
};

class Shell {
 public:
  ~Shell();
  // Routes one admitted call: the access check, then the plugin of a
  // "plugin:" key or the invoke handler; "Command <name> not found" for names
  // nobody takes. Calls that arrive before the setup step has finished wait
  // for it (a page that loads at once must not meet an unopened database).
  void route(const Caller& caller, std::string name, nlohmann::json args, lib::Responder respond);

  const Bridge& bridge() const { return *bridge_; }
  const ShellEnv& env() const { return env_; }
  const AppContext& context() const { return *context_; }

  // Runs the front end: the window when one can be opened (Auto: when a
  // display exists), otherwise headless with the URL printed on stdout. Runs
  // the setup step once on the loop's thread; returns the process exit code
  // when the loop ends. Setup failure: "Failed to setup app: ..." on stderr, 1.
  int run(FrontEnd front_end);

  // Ends the loop (from any thread).
  void quit();

  // The application handle given to the setup step and to commands.
  lib::AppHandlePtr app() const { return app_; }

 private:
  friend class ShellBuilder;
  Shell() = default;
  void exit_plugins();
  void route_now(const Caller& caller, std::string name, nlohmann::json args, lib::Responder respond);
  // Marks setup finished and lets the calls that waited for it through.
  void open_gate();

  std::unique_ptr<AppContext> context_;
  std::vector<PluginPtr> plugins_;
  std::vector<PluginPtr> core_groups_;
  SetupHook setup_;
  InvokeHandler invoke_;
  EventHub events_;
  ShellEnv env_;
  std::unique_ptr<Bridge> bridge_;
  lib::AppHandlePtr app_;
  std::atomic<bool> quit_{false};
  std::function<void()> quit_window_;
  std::once_flag exited_;
  bool plugins_started_ = false;  // on_start ran: only then does on_exit
  std::mutex gate_mu_;
  bool gate_open_ = true;  // closed by run() until its setup step has finished
  std::vector<std::function<void()>> held_;
};

// The per-user local data directory for an identifier ($XDG_STATE_HOME, else
// ~/.local/state, joined with it): the cookie jar's place.
std::filesystem::path default_local_data_dir(std::string_view identifier);

}  // namespace kvr::shell
