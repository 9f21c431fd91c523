#include "shell/window.h"

#include "shell/window_module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

namespace kvr::shell {

namespace {

// The window module beside the running program, loaded on first use; null
// (with the reason on standard error) when it is missing or does not fit.
const WindowModule* window_module() {
  static const WindowModule* module = []() -> const WindowModule* {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    const auto path = (ec ? std::filesystem::path() : exe.parent_path()) / "libkvr_window.so";
    void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      std::cerr << "cannot load the window module: " << ::dlerror() << std::endl;
      return nullptr;
    }
    auto* entry = reinterpret_cast<const WindowModule* (*)()>(::dlsym(lib, "kvr_window_module"));
    const WindowModule* m = entry ? entry() : nullptr;
    if (m == nullptr || m->version != kWindowModuleVersion) {
      std::cerr << "the window module " << path.string() << " does not fit this program" << std::endl;
      return nullptr;
    }
    return m;  // never unloaded: GTK cannot be shut down
  }();
  return module;
}

}  // namespace

void run_on_main(std::function<void()> fn) {
  if (const WindowModule* m = window_module()) m->run_on_main(std::move(fn));
}

bool open_display() {
  static const bool ok = [] {
    const char* x = std::getenv("DISPLAY");
    const char* w = std::getenv("WAYLAND_DISPLAY");
    if ((x == nullptr || *x == '\0') && (w == nullptr || *w == '\0')) return false;
    const WindowModule* m = window_module();
    return m != nullptr && m->open_display();
  }();
  return ok;
}

std::unique_ptr<WindowFrontEnd> WindowFrontEnd::create(const WindowConfig& config, const WindowIcon& icon,
                                                       std::string url, EventHub& events) {
  WindowEvents port{[&events](std::string_view e, const nlohmann::ordered_json& p) { events.publish(e, p); },
                    [&events](std::string_view e, lib::AppHandle::PageEventListener l) {
                      events.add_once_listener(e, std::move(l));
                    }};
  return window_module()->create(config, icon, std::move(url), std::move(port));
}

}  // namespace kvr::shell
