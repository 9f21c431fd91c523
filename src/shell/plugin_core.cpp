// The shell core groups the page is granted: app, event, path, window,
// webview, resources; menu, tray and image have no meaning here.
#include "shell/plugin.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <filesystem>

namespace kvr::shell {

// Tells a missing field apart from a field of the wrong type in its error text, so `{"path": 5}`
// gives "expected a string" and `{}` gives "missing field". When `args` is not an object, find()
// answers end(), which also reads as a missing field. `command` is used only in the message, so a
// caller passes the full key, such as "plugin:event|listen".
std::expected<std::string, std::string> string_arg(const nlohmann::json& args, std::string_view key,
                                                    std::string_view command) {
  auto it = args.find(std::string(key));
  if (it == args.end()) return std::unexpected(fmt::format("invalid args `{}` for command `{}`: missing field `{}`", key, command, key));
  if (!it->is_string()) return std::unexpected(fmt::format("invalid args `{}` for command `{}`: expected a string", key, command));
  return it->get<std::string>();
}

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Takes plain values, null and std::unexpected alike, because each converts to the expected type.
// A branch must call it at most once, since it uses up the call's one answer.
void answer(PluginCall& c, std::expected<json, std::string> r) { c.respond(std::move(r)); }

// Answers from the configuration and fixed values only, so it works the same with and without a
// window.
class AppGroup final : public Plugin {
 public:
  std::string_view name() const override { return "app"; }
  bool handle(PluginCall& c) override {
    const auto& cfg = c.env->context->config;
    // The command name is built from kShellName, so renaming the shell also renames this command.
    const std::string sv = std::string(kShellName) + "_version";
    if (c.command == "version") answer(c, cfg.version);
    else if (c.command == "name") answer(c, cfg.product_name);
    else if (c.command == "identifier") answer(c, cfg.identifier);
    else if (c.command == sv) answer(c, std::string(kShellVersion));
    else if (c.command == "bundle_type") answer(c, nullptr);
    else if (c.command == "supports_multiple_windows") answer(c, false);
    else if (c.command == "register_listener" || c.command == "remove_listener") answer(c, nullptr);
    else return false;
    return true;
  }
};

bool valid_event_name(std::string_view n) {
  return !n.empty() && std::all_of(n.begin(), n.end(), [](unsigned char ch) {
    return std::isalnum(ch) || ch == '-' || ch == '/' || ch == ':' || ch == '_';
  });
}

// Hands out listener ids and forwards emitted events to the EventHub. The group itself keeps no
// list of listeners, only the counter for the next id.
class EventGroup final : public Plugin {
 public:
  std::string_view name() const override { return "event"; }
  bool handle(PluginCall& c) override {
    if (c.command == "listen") {
      auto ev = string_arg(c.args, "event", "plugin:event|listen");
      if (!ev) answer(c, std::unexpected(ev.error()));
      else if (!valid_event_name(*ev)) answer(c, std::unexpected("invalid event name: " + *ev));
      else answer(c, next_id_.fetch_add(1));
    } else if (c.command == "unlisten") {
      // No id is looked up, as none was stored by listen; an unknown id is answered with null too.
      answer(c, nullptr);
    } else if (c.command == "emit" || c.command == "emit_to") {
      // Both emit commands take the same path; the key is formatted from c.command so that an
      // error names the one that was called.
      auto ev = string_arg(c.args, "event", fmt::format("plugin:event|{}", c.command));
      // The comma expression answers first and then returns true. Returning false after an answer
      // would break the rule that false leaves the call untouched.
      if (!ev) return answer(c, std::unexpected(ev.error())), true;
      if (!valid_event_name(*ev)) return answer(c, std::unexpected("invalid event name: " + *ev)), true;
      // value() throws on anything but an object, but string_arg has already found a field in
      // `args`, so it is one here. A missing payload becomes null.
      const json payload = c.args.value("payload", json(nullptr));
      c.env->events->publish(*ev, payload);
      c.env->events->notify_listeners(*ev, payload);
      answer(c, nullptr);
    } else {
      return false;
    }
    return true;
  }

 private:
  // Atomic, so that listens on different threads get different ids without a lock. Ids start at 1.
  std::atomic<std::uint64_t> next_id_{1};
};

// Works on path text: no branch asks whether the result exists or follows a link. A path produced
// here carries no permission either; the file-system plugin does its own scope check when the path
// is used.
class PathGroup final : public Plugin {
 public:
  std::string_view name() const override { return "path"; }
  bool handle(PluginCall& c) override {
    const std::string cmd = "plugin:path|" + std::string(c.command);
    auto path = [&]() { return string_arg(c.args, "path", cmd); };
    if (c.command == "basename" || c.command == "dirname" || c.command == "extname" ||
        c.command == "is_absolute" || c.command == "normalize") {
      auto p = path();
      if (!p) return answer(c, std::unexpected(p.error())), true;
      fs::path fp(*p);
      // For "/a/b.txt" basename gives "b.txt", dirname "/a" and extname "txt".
      if (c.command == "basename") answer(c, fp.filename().string());
      else if (c.command == "dirname") answer(c, fp.parent_path().string());
      else if (c.command == "extname") {
        auto e = fp.extension().string();
        // A leading dot alone is no extension to std::filesystem, so ".profile" ends here. "a."
        // has the extension "." and answers an empty string, because only the dot is cut off.
        if (e.empty()) answer(c, std::unexpected("no extension"));
        else answer(c, e.substr(1));
      } else if (c.command == "is_absolute") answer(c, fp.is_absolute());
      else answer(c, fp.lexically_normal().string());
    } else if (c.command == "join" || c.command == "resolve") {
      auto it = c.args.find("paths");
      if (it == c.args.end() || !it->is_array()) return answer(c, std::unexpected("invalid args `paths` for command `" + cmd + "`: expected an array")), true;
      // The start is the one difference between the two commands: join begins with an empty path,
      // resolve with the process's current directory. With an empty array, join therefore answers
      // "" and resolve the current directory.
      fs::path out = c.command == "resolve" ? fs::current_path() : fs::path();
      for (const auto& p : *it) {
        if (!p.is_string()) return answer(c, std::unexpected("invalid args `paths` for command `" + cmd + "`: expected strings")), true;
        // An absolute element replaces all that came before it, so ["a", "/b"] gives "/b". The
        // normalising after the loop folds dots: ["a", "..", "b"] gives "b".
        out /= p.get<std::string>();
      }
      answer(c, out.lexically_normal().string());
    } else if (c.command == "resolve_directory") {
      auto d = string_arg(c.args, "directory", cmd);
      if (!d) return answer(c, std::unexpected(d.error())), true;
      auto base = directory(*c.env, *d);
      if (!base) return answer(c, std::unexpected(base.error())), true;
      fs::path out = *base;
      // The sub-path is optional, and a value that is not a string is ignored rather than refused.
      // An absolute one replaces the base, as with join.
      if (auto p = c.args.find("path"); p != c.args.end() && p->is_string()) out /= p->get<std::string>();
      answer(c, out.lexically_normal().string());
    } else {
      return false;
    }
    return true;
  }

 private:
  // Maps a directory name to a place on this system. Some names share a folder: AppData with
  // AppConfig, and AppLocalData with AppCache. Desktop, Documents and the like are fixed names
  // below home, so the desktop's own folder settings are not consulted. Matching is exact,
  // including case.
  static std::expected<fs::path, std::string> directory(const ShellEnv& env, std::string_view d) {
    const fs::path& h = env.home;
    if (d == "AppData" || d == "AppConfig") return env.data_dir;
    if (d == "AppLocalData" || d == "AppCache") return env.local_data_dir;
    if (d == "AppLog") return env.data_dir / "logs";
    if (d == "Home") return h;
    if (d == "Desktop") return h / "Desktop";
    if (d == "Document") return h / "Documents";
    if (d == "Download") return h / "Downloads";
    if (d == "Picture") return h / "Pictures";
    if (d == "Temp") return fs::temp_directory_path();
    return std::unexpected(fmt::format("unknown directory: {}", d));
  }
};

// Answers state queries from the live window where it can and from the configuration otherwise;
// nothing here changes the window.
class WindowGroup final : public Plugin {
 public:
  std::string_view name() const override { return "window"; }
  bool handle(PluginCall& c) override {
    // Maps each getter command to its key in the state JSON. A new getter needs an entry here and
    // a value in the fallback below, because operator[] on a missing key would answer null.
    static const std::map<std::string_view, std::string_view> kState = {
        {"title", "title"},           {"inner_size", "innerSize"},       {"outer_size", "outerSize"},
        {"inner_position", "innerPosition"}, {"outer_position", "outerPosition"},
        {"scale_factor", "scaleFactor"}, {"is_maximized", "isMaximized"}, {"is_minimized", "isMinimized"},
        {"is_fullscreen", "isFullscreen"}, {"is_focused", "isFocused"},   {"is_visible", "isVisible"},
        {"is_decorated", "isDecorated"}, {"is_resizable", "isResizable"}};
    // Runs before the command is looked at, so the configuration must hold at least one window for
    // any window command; front() on an empty list is undefined.
    const WindowConfig& w = c.env->context->config.windows.front();
    if (auto k = kState.find(c.command); k != kState.end()) {
      // Null stands both for a headless run and for a window that is gone, so the two cases share
      // the fallback. A live state that lacks the wanted key falls through to it as well.
      json state = c.env->window ? c.env->window->window_state() : json(nullptr);
      if (state.is_object() && state.contains(std::string(k->second))) return answer(c, state[std::string(k->second)]), true;
      // No live window: what the configuration says.
      json fallback = {{"title", w.title},
                       {"innerSize", {{"width", w.width}, {"height", w.height}}},
                       {"outerSize", {{"width", w.width}, {"height", w.height}}},
                       {"innerPosition", {{"x", 0}, {"y", 0}}},
                       {"outerPosition", {{"x", 0}, {"y", 0}}},
                       {"scaleFactor", 1.0},
                       {"isMaximized", w.maximized},
                       {"isMinimized", false},
                       {"isFullscreen", w.fullscreen},
                       {"isFocused", w.focus},
                       {"isVisible", w.visible},
                       {"isDecorated", w.decorations},
                       {"isResizable", w.resizable}};
      answer(c, fallback[std::string(k->second)]);
    } else if (c.command == "get_all_windows") answer(c, json::array({w.label}));
    else if (c.command == "is_maximizable") answer(c, w.maximizable);
    else if (c.command == "is_minimizable") answer(c, w.minimizable);
    else if (c.command == "is_closable") answer(c, w.closable);
    else if (c.command == "is_enabled") answer(c, true);
    else if (c.command == "is_always_on_top") answer(c, w.always_on_top);
    else if (c.command == "theme") answer(c, "light");
    else if (c.command == "current_monitor" || c.command == "primary_monitor" || c.command == "monitor_from_point")
      answer(c, nullptr);
    else if (c.command == "available_monitors") answer(c, json::array());
    else if (c.command == "activity_name" || c.command == "scene_identifier") answer(c, nullptr);
    else if (c.command == "cursor_position" || c.command == "internal_toggle_maximize")
      answer(c, std::unexpected(fmt::format("plugin:window|{} is not supported on this platform", c.command)));
    else return false;
    return true;
  }
};

class WebviewGroup final : public Plugin {
 public:
  std::string_view name() const override { return "webview"; }
  bool handle(PluginCall& c) override {
    // As in the window group, this needs at least one configured window.
    const WindowConfig& w = c.env->context->config.windows.front();
    // The outer braces are the argument list and the next pair one object, so the answer is an
    // array holding a single object.
    if (c.command == "get_all_webviews") answer(c, json::array({{{"label", w.label}, {"windowLabel", w.label}}}));
    else if (c.command == "webview_position") answer(c, json{{"x", 0}, {"y", 0}});
    else if (c.command == "webview_size") {
      json state = c.env->window ? c.env->window->window_state() : json(nullptr);
      answer(c, state.is_object() ? state["innerSize"] : json{{"width", w.width}, {"height", w.height}});
    } else if (c.command == "internal_toggle_devtools")
      answer(c, std::unexpected("plugin:webview|internal_toggle_devtools is not supported on this platform"));
    else return false;
    return true;
  }
};

// Accepts close for whatever id is given and holds no resources of its own.
class ResourcesGroup final : public Plugin {
 public:
  std::string_view name() const override { return "resources"; }
  bool handle(PluginCall& c) override {
    if (c.command != "close") return false;
    answer(c, nullptr);
    return true;
  }
};

// Native menus, tray icons and images do not exist in this shell.
class UnsupportedGroup final : public Plugin {
 public:
  // The name is copied into the object, so the view that name() returns stays valid as long as the
  // group lives.
  explicit UnsupportedGroup(std::string group) : group_(std::move(group)) {}
  std::string_view name() const override { return group_; }
  // Takes every command of its group, so the page gets an error naming the command instead of the
  // call being left unhandled.
  bool handle(PluginCall& c) override {
    answer(c, std::unexpected(fmt::format("plugin:{}|{} is not supported on this platform", group_, c.command)));
    return true;
  }

 private:
  std::string group_;
};

}  // namespace

// The caller owns the groups. Each has its own name(), and the last three are one class under
// different names.
std::vector<PluginPtr> make_core_groups() {
  std::vector<PluginPtr> out;
  out.push_back(std::make_unique<AppGroup>());
  out.push_back(std::make_unique<EventGroup>());
  out.push_back(std::make_unique<PathGroup>());
  out.push_back(std::make_unique<WindowGroup>());
  out.push_back(std::make_unique<WebviewGroup>());
  out.push_back(std::make_unique<ResourcesGroup>());
  for (const char* g : {"menu", "tray", "image"}) out.push_back(std::make_unique<UnsupportedGroup>(g));
  return out;
}

}  // namespace kvr::shell
