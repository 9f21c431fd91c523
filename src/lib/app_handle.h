// The application handle that command bodies receive: events to the page,
// native dialogs and the application's paths. The shell layer implements it;
// tests use a fake. All members may be called from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvr::lib {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot, e.g. "pdf"
};

// What a native file dialog is asked for. Every field may stay empty.
struct FileDialogRequest {
  std::string title;
  std::string default_name;       // suggested file name (save dialog)
  std::string starting_directory;
  std::vector<FileFilter> filters;
  bool multiple = false;          // open dialog: more than one file
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Pushes an event {event, payload} to the page; never blocks on the page.
  virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;

  // Native dialogs. Each shows the dialog from the interface thread and calls
  // `done` exactly once, on another thread, with the chosen path(s) or nothing
  // when the user cancels. Returns false when the request could not be handed
  // over (then `done` is never called).
  virtual bool save_file_dialog(FileDialogRequest request,
                                std::function<void(std::optional<std::string>)> done) = 0;
  virtual bool open_file_dialog(FileDialogRequest request,
                                std::function<void(std::optional<std::vector<std::string>>)> done) = 0;
  virtual bool pick_folder_dialog(FileDialogRequest request,
                                  std::function<void(std::optional<std::string>)> done) = 0;

  // Shows the window with this label and gives it focus; false when there is none.
  virtual bool show_window(std::string_view label) = 0;

  // Registers a one-time listener for an event that the page emits: it is
  // called with the payload at the first such event after registration (on
  // the shell's thread, so it must only signal) and then removed. Every
  // listener of the name receives the event. False when this handle cannot
  // hear the page (the listener is dropped).
  using PageEventListener = std::function<void(const nlohmann::ordered_json& payload)>;
  virtual bool listen_once(std::string_view event, PageEventListener listener) { return false; }
};

using AppHandlePtr = std::shared_ptr<AppHandle>;

}  // namespace kvr::lib
