// The interface between the program and the window module (libkvr_window.so,
// beside the program): the module needs nothing of the program but this
// header's types, so the program links no GTK and loads it only for a window.
#pragma once

#include "shell/window.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kvr::shell {

// How the window reaches the program's event hub.
struct WindowEvents {
  std::function<void(std::string_view, const nlohmann::ordered_json&)> publish;
  std::function<void(std::string_view, lib::AppHandle::PageEventListener)> listen_once;
};

// Raised whenever this interface changes, so a stale module is refused.
inline constexpr int kWindowModuleVersion = 1;

struct WindowModule {
  int version;
  // gtk_init_check on the calling thread, numeric locale back to "C".
  bool (*open_display)();
  void (*run_on_main)(std::function<void()> fn);
  std::unique_ptr<WindowFrontEnd> (*create)(const WindowConfig& config, const WindowIcon& icon, std::string url,
                                            WindowEvents events);
};

}  // namespace kvr::shell

// The module's one entry point.
extern "C" const kvr::shell::WindowModule* kvr_window_module();
