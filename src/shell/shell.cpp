#include "shell/shell.h"

#include "lib/data_dir.h"
#include "lib/private_files.h"
#include "shell/scope.h"
#include "shell/window.h"

#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <iostream>
#include <thread>

namespace kvr::shell {

namespace {

std::filesystem::path xdg_dir(const char* var, std::string_view fallback) {
  if (const char* v = std::getenv(var); v != nullptr && *v == '/') return v;
  return home_directory() / fallback;
}

// The headless application handle: events go to the event streams; there is
// no window and no native dialog.
class HeadlessHandle final : public lib::AppHandle {
 public:
  explicit HeadlessHandle(EventHub& hub) : hub_(hub) {}
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override { hub_.publish(event, payload); }
  bool listen_once(std::string_view event, PageEventListener listener) override {
    hub_.add_once_listener(event, std::move(listener));
    return true;
  }
  bool save_file_dialog(lib::FileDialogRequest, std::function<void(std::optional<std::string>)>) override {
    return false;
  }
  // The loopback front end provides the open dialog: the request goes to the
  // page as a "native-dialog-request" event, and the page answers with the
  // event "native-dialog-response:<id>" whose payload holds "paths" (a list
  // of local paths; anything else is a cancel).
  bool open_file_dialog(lib::FileDialogRequest request,
                        std::function<void(std::optional<std::vector<std::string>>)> done) override {
    const std::string id = std::to_string(next_dialog_id_.fetch_add(1));
    nlohmann::ordered_json filters = nlohmann::ordered_json::array();
    for (const auto& f : request.filters) filters.push_back({{"name", f.name}, {"extensions", f.extensions}});
    hub_.add_once_listener("native-dialog-response:" + id, [done](const nlohmann::ordered_json& payload) {
      std::optional<std::vector<std::string>> paths;
      if (payload.is_object() && payload.contains("paths") && payload["paths"].is_array()) {
        std::vector<std::string> list;
        for (const auto& p : payload["paths"])
          if (p.is_string()) list.push_back(p.get<std::string>());
        if (list.size() == payload["paths"].size()) paths = std::move(list);
      }
      // The listener runs on the shell's thread: hand the answer to a thread of its own.
      std::thread([done, paths = std::move(paths)] { done(paths); }).detach();
    });
    hub_.publish("native-dialog-request", nlohmann::ordered_json{{"id", id},
                                                                 {"kind", "open"},
                                                                 {"title", request.title},
                                                                 {"multiple", request.multiple},
                                                                 {"filters", std::move(filters)}});
    return true;
  }
  bool pick_folder_dialog(lib::FileDialogRequest, std::function<void(std::optional<std::string>)>) override {
    return false;
  }
  bool show_window(std::string_view) override { return false; }

 private:
  EventHub& hub_;
  std::atomic<std::uint64_t> next_dialog_id_{1};
};

}  // namespace

std::filesystem::path default_local_data_dir(std::string_view identifier) {
  return xdg_dir("XDG_STATE_HOME", ".local/state") / std::string(identifier);
}

ShellBuilder::ShellBuilder(std::string invoke_key) : key_(std::move(invoke_key)) {}

ShellBuilder& ShellBuilder::plugin(PluginPtr p) {
  plugins_.push_back(std::move(p));
  return *this;
}
ShellBuilder& ShellBuilder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}
ShellBuilder& ShellBuilder::invoke_handler(InvokeHandler handler) {
  invoke_ = std::move(handler);
  return *this;
}

std::vector<std::string> ShellBuilder::plugin_names() const {
  std::vector<std::string> out;
  for (const auto& p : plugins_) out.emplace_back(p->name());
  return out;
}

std::expected<std::unique_ptr<Shell>, std::string> ShellBuilder::build(AppContext context, RunOptions options) {
  std::unique_ptr<Shell> shell(new Shell());
  shell->context_ = std::make_unique<AppContext>(std::move(context));
  shell->plugins_ = std::move(plugins_);
  shell->core_groups_ = make_core_groups();
  shell->setup_ = std::move(setup_);
  shell->invoke_ = std::move(invoke_);
  const std::string& id = shell->context_->config.identifier;
  shell->env_.context = shell->context_.get();
  if (options.data_dir.empty()) {
    auto dir = lib::resolve_app_data_dir();
    if (!dir) return std::unexpected(dir.error());
    options.data_dir = *dir;
  }
  shell->env_.data_dir = options.data_dir;
  shell->env_.local_data_dir = options.local_data_dir.empty() ? default_local_data_dir(id) : options.local_data_dir;
  shell->env_.home = home_directory();
  shell->env_.events = &shell->events_;
  shell->env_.allow_plain_http_remote = options.allow_plain_http_remote;
  shell->app_ = std::make_shared<HeadlessHandle>(shell->events_);

  // The cookie jar's folder is judged as the data folder is before anything
  // there is removed, read or written: cookies read from a folder someone
  // else controls would go with the program's requests. A refused way is
  // no refused start: the program runs without a jar and makes nothing there.
  if (auto jar = lib::make_sure_of_private_folder(shell->env_.local_data_dir); jar)
    shell->env_.jar_folder = shell->env_.local_data_dir;
  else
    std::cerr << "[Cookie] 本次运行不读写 Cookie 文件: " << jar.error() << std::endl;
  // Writes cut short by a kill leave their temporary files behind.
  lib::remove_stale_private_temps(shell->env_.data_dir);
  if (!shell->env_.jar_folder.empty()) lib::remove_stale_private_temps(shell->env_.jar_folder);
  for (auto& p : shell->plugins_) p->on_start(shell->env_);
  shell->plugins_started_ = true;

  Shell* s = shell.get();
  BridgeOptions bo;
  bo.key = key_;
  bo.port = options.port;
  bo.assets = shell->context_->assets;
  bo.events = &shell->events_;
  bo.on_call = [s](const Caller& c, std::string name, nlohmann::json args, lib::Responder r) {
    s->route(c, std::move(name), std::move(args), std::move(r));
  };
  auto bridge = Bridge::start(std::move(bo));
  if (!bridge) return std::unexpected(bridge.error());
  shell->bridge_ = std::move(*bridge);
  return shell;
}

Shell::~Shell() {
  if (bridge_) bridge_->stop();
  exit_plugins();
}

void Shell::exit_plugins() {
  std::call_once(exited_, [this] {
    // A start refused before the plugins started leaves nothing of theirs.
    if (!plugins_started_) return;
    for (auto& p : plugins_) p->on_exit(env_);
  });
}

void Shell::route(const Caller& caller, std::string name, nlohmann::json args, lib::Responder respond) {
  {
    std::lock_guard lock(gate_mu_);
    if (!gate_open_) {
      held_.push_back([this, caller, name = std::move(name), args = std::move(args), respond = std::move(respond)]() mutable {
        route_now(caller, std::move(name), std::move(args), std::move(respond));
      });
      return;
    }
  }
  route_now(caller, std::move(name), std::move(args), std::move(respond));
}

void Shell::open_gate() {
  std::vector<std::function<void()>> held;
  {
    std::lock_guard lock(gate_mu_);
    gate_open_ = true;
    held.swap(held_);
  }
  for (auto& call : held) call();
}

void Shell::route_now(const Caller& caller, std::string name, nlohmann::json args, lib::Responder respond) {
  auto admitted = check_access(context_->access, name, caller);
  if (!admitted) {
    respond(std::unexpected(admitted.error()));
    return;
  }
  const std::string not_found = "Command " + name + " not found";
  if (auto split = split_plugin_key(name)) {
    PluginCall call{split->second, std::move(args), *admitted, &env_, app_, std::move(respond)};
    for (auto* list : {&plugins_, &core_groups_}) {
      for (auto& p : *list) {
        if (p->name() == split->first) {
          if (!p->handle(call)) call.respond(std::unexpected(not_found));
          return;
        }
      }
    }
    call.respond(std::unexpected(not_found));
    return;
  }
  // The dispatcher either takes the call or leaves it untouched; keep a copy
  // of the responder for the not-found answer.
  lib::Responder keep = respond;
  lib::Invoke inv{std::move(name), std::move(args), std::move(respond), app_, caller.cancel};
  if (!invoke_ || !invoke_(std::move(inv))) keep(std::unexpected(not_found));
}

void Shell::quit() {
  quit_ = true;
  if (quit_window_) quit_window_();
}

int Shell::run(FrontEnd front_end) {
  int code = 0;
  {
    std::lock_guard lock(gate_mu_);
    gate_open_ = false;
  }
  auto run_setup = [&]() -> bool {
    auto r = setup_ ? setup_(app_) : std::expected<void, std::string>();
    open_gate();
    if (r) return true;
    std::cerr << "Failed to setup app: error encountered during setup hook: " << r.error() << std::endl;
    code = 1;
    return false;
  };

  bool use_window = false;
  if (front_end == FrontEnd::Window) {
    if (!open_display()) {
      std::cerr << "cannot open the display" << std::endl;
      return 1;
    }
    use_window = true;
  } else if (front_end == FrontEnd::Auto) {
    use_window = open_display();
  }
  if (use_window) {
    const WindowConfig& wc = context_->config.windows.front();
    auto window = WindowFrontEnd::create(wc, context_->default_icon, bridge_->url(), events_);
    app_ = window->handle();
    env_.window = window->host();
    quit_window_ = [w = window.get()] { w->quit(); };
    window->run([&] {
      if (!run_setup()) window->quit();
    });
    quit_window_ = nullptr;
    env_.window = nullptr;
  } else {
    // The URL only once setup has finished: a page that loads at once finds
    // the database open.
    if (run_setup()) {
      std::fputs((bridge_->url() + "\n").c_str(), stdout);
      std::fflush(stdout);
      // Headless: serve until SIGINT/SIGTERM or quit().
      // The start routine blocks both signals before any thread exists.
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGINT);
      sigaddset(&set, SIGTERM);
      while (!quit_) {
        timespec ts{0, 200 * 1000 * 1000};
        if (sigtimedwait(&set, nullptr, &ts) > 0) break;
      }
    }
  }
  bridge_->stop();
  exit_plugins();
  return code;
}

}  // namespace kvr::shell
