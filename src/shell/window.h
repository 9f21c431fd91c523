// The window front end: GTK 3 + WebKitGTK showing the bridge URL in window
// "main". Everything GTK runs on the thread that calls run(); other threads
// reach it through g_main_context_invoke. The GTK side lives in the window
// module (shell/gtk/, libkvr_window.so beside the program), loaded by
// open_display() only when a display is there.
#pragma once

#include "lib/app_handle.h"
#include "shell/context.h"
#include "shell/events.h"
#include "shell/plugin.h"

#include <functional>
#include <memory>
#include <string>

namespace kvr::shell {

// Runs `fn` on the GTK main context: at once when called there, otherwise
// queued for the GTK thread (from any thread).
void run_on_main(std::function<void()> fn);

// True when GTK can open the display (loads the window module and
// initialises GTK on this thread; false without a display or module).
bool open_display();

class WindowFrontEnd {
 public:
  // Creates window `config` (not yet shown) loading `url`. Call on the thread
  // that will run the loop, after open_display().
  static std::unique_ptr<WindowFrontEnd> create(const WindowConfig& config, const WindowIcon& icon,
                                                std::string url, EventHub& events);
  virtual ~WindowFrontEnd() = default;
  virtual lib::AppHandlePtr handle() = 0;
  virtual WindowHost* host() = 0;
  // Runs the GTK loop; `on_started` runs once on it first. Returns when the
  // window closes or quit() is called.
  virtual void run(std::function<void()> on_started) = 0;
  virtual void quit() = 0;
};

}  // namespace kvr::shell
