/*
 * Forwards the window front end's calls to a table of function pointers in a shared module. The
 * table is looked up once per process and shared by every call, and open_display() is the step
 * that tells a caller whether creating a window is possible at all.
 */
#include "shell/window.h"

#include "shell/window_module.h"
#include "util/program_module.h"

#include <cstdlib>
#include <iostream>

namespace kvr::shell {

namespace {

// The window module beside the running program, loaded on first use; null
// (with the reason on standard error) when it is missing or does not fit.
const WindowModule* window_module() {
  // A static initialiser runs once even with concurrent first callers, and a null result is kept
  // too: a failed load is reported once and not tried again.
  static const WindowModule* module = []() -> const WindowModule* {
    auto loaded = util::load_program_module("libkvr_window.so", "kvr_window_module");
    if (!loaded) {
      std::cerr << "cannot load the window module: " << loaded.error() << std::endl;
      return nullptr;
    }
    const auto* m = static_cast<const WindowModule*>(*loaded);
    if (m == nullptr || m->version != kWindowModuleVersion) {
      std::cerr << "the window module " << util::program_module_path("libkvr_window.so").string()
                << " does not fit this program" << std::endl;
      return nullptr;
    }
    return m;  // never unloaded: GTK cannot be shut down
  }();
  return module;
}

}  // namespace

void run_on_main(std::function<void()> fn) {
  // With no module, `fn` is dropped without running.
  if (const WindowModule* m = window_module()) m->run_on_main(std::move(fn));
}

bool open_display() {
  static const bool ok = [] {
    const char* x = std::getenv("DISPLAY");
    const char* w = std::getenv("WAYLAND_DISPLAY");
    // An empty variable counts as unset, so a headless start returns before the module is loaded.
    if ((x == nullptr || *x == '\0') && (w == nullptr || *w == '\0')) return false;
    const WindowModule* m = window_module();
    return m != nullptr && m->open_display();
  }();
  return ok;
}

std::unique_ptr<WindowFrontEnd> WindowFrontEnd::create(const WindowConfig& config, const WindowIcon& icon,
                                                       std::string url, EventHub& events) {
  // Both lambdas hold `events` by reference, so the hub must outlive the window.
  WindowEvents port{[&events](std::string_view e, const nlohmann::ordered_json& p) { events.publish(e, p); },
                    [&events](std::string_view e, lib::AppHandle::PageEventListener l) {
                      events.add_once_listener(e, std::move(l));
                    }};
  // The table is used unchecked: open_display() must have returned true before.
  return window_module()->create(config, icon, std::move(url), std::move(port));
}

}  // namespace kvr::shell
