// The GTK + WebKitGTK window, built as a module of its own (libkvr_window.so)
// that the program loads only when it opens a window: the loopback server
// never maps GTK, WebKit and their libraries (most of its start time).
#include "shell/window_module.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <clocale>
#include <cstdlib>
#include <future>
#include <thread>

namespace kvr::shell {

namespace {

// Declared early for the chooser and the handle below. Runs `fn` at once when the caller already
// owns the main context, and otherwise queues it there, so callers must not assume it has finished
// on return.
void module_run_on_main(std::function<void()> fn);

// What outlives the window: handles held by commands check `window` on the
// main thread before they touch it.
struct WindowState {
  GtkWidget* window = nullptr;  // main thread only; null once destroyed
  // Written once in GtkFrontEnd's constructor; show_window compares it on the calling thread.
  std::string label;
  // Scheme, host and port with no trailing slash; on_decide_policy appends the separator itself.
  std::string origin;
};

// Gives each filter a lower-case and an upper-case pattern: "png" adds "*.png" and "*.PNG", while
// "001" adds only "*.001" because both forms are equal.
void add_filters(GtkFileChooser* chooser, const std::vector<lib::FileFilter>& filters) {
  for (const auto& f : filters) {
    GtkFileFilter* ff = gtk_file_filter_new();
    gtk_file_filter_set_name(ff, f.name.c_str());
    for (const auto& ext : f.extensions) {
      std::string pat = "*." + ext;
      gtk_file_filter_add_pattern(ff, pat.c_str());
      // Extensions match without letter case.
      std::string upper = pat;
      // The cast to unsigned char matters: toupper is undefined for negative values, which UTF-8
      // bytes have where char is signed.
      for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (upper != pat) gtk_file_filter_add_pattern(ff, upper.c_str());
    }
    // The chooser takes over the new filter's floating reference, so there is no unref here.
    gtk_file_chooser_add_filter(chooser, ff);
  }
}

// Shows one chooser on the main thread; the answer goes to `done` on a thread
// of its own, as the application handle promises.
void run_chooser(std::shared_ptr<WindowState> st, GtkFileChooserAction action, lib::FileDialogRequest req,
                 std::function<void(std::optional<std::vector<std::string>>)> done) {
  module_run_on_main([st, action, req = std::move(req), done = std::move(done)]() mutable {
    // Read here, on the main thread, because the window may have been destroyed since the request
    // was made; the dialog then has no parent.
    GtkWindow* parent = st->window ? GTK_WINDOW(st->window) : nullptr;
    GtkFileChooserNative* dlg = gtk_file_chooser_native_new(
        req.title.empty() ? nullptr : req.title.c_str(), parent, action, nullptr, nullptr);
    GtkFileChooser* ch = GTK_FILE_CHOOSER(dlg);
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
      gtk_file_chooser_set_do_overwrite_confirmation(ch, TRUE);
      if (!req.default_name.empty()) gtk_file_chooser_set_current_name(ch, req.default_name.c_str());
    }
    if (!req.starting_directory.empty()) gtk_file_chooser_set_current_folder(ch, req.starting_directory.c_str());
    // Only the open dialog can return several paths; save and folder requests yield one.
    if (action == GTK_FILE_CHOOSER_ACTION_OPEN) gtk_file_chooser_set_select_multiple(ch, req.multiple);
    add_filters(ch, req.filters);
    std::optional<std::vector<std::string>> result;
    // Blocks this callback in a nested main loop, so the interface goes on handling events while
    // the chooser is open.
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dlg)) == GTK_RESPONSE_ACCEPT) {
      std::vector<std::string> paths;
      // The caller owns both the list and its strings: each name is copied and freed, then the
      // list nodes are freed.
      GSList* files = gtk_file_chooser_get_filenames(ch);
      for (GSList* it = files; it != nullptr; it = it->next) {
        paths.emplace_back(static_cast<char*>(it->data));
        g_free(it->data);
      }
      g_slist_free(files);
      // No value stands for a cancelled dialog or an empty selection, so a list that is present
      // has at least one path. The save and folder callbacks rely on this when they take front().
      if (!paths.empty()) result = std::move(paths);
    }
    g_object_unref(dlg);
    // A separate thread lets `done` block, or wait for the main thread itself, without freezing
    // the window.
    std::thread([done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); }).detach();
  });
}

// The handle that commands hold. It shares WindowState with the front end, so it stays usable
// after the window is gone. The dialog methods return true as soon as the request is handed over;
// the user's choice arrives later through `done`.
class WindowHandle final : public lib::AppHandle {
 public:
  WindowHandle(std::shared_ptr<WindowState> st, WindowEvents events) : st_(std::move(st)), events_(std::move(events)) {}

  void emit(std::string_view event, const nlohmann::ordered_json& payload) override { events_.publish(event, payload); }
  bool listen_once(std::string_view event, PageEventListener listener) override {
    events_.listen_once(event, std::move(listener));
    return true;
  }

  bool save_file_dialog(lib::FileDialogRequest request,
                        std::function<void(std::optional<std::string>)> done) override {
    run_chooser(st_, GTK_FILE_CHOOSER_ACTION_SAVE, std::move(request),
                [done = std::move(done)](std::optional<std::vector<std::string>> r) {
                  done(r ? std::optional<std::string>(r->front()) : std::nullopt);
                });
    return true;
  }
  bool open_file_dialog(lib::FileDialogRequest request,
                        std::function<void(std::optional<std::vector<std::string>>)> done) override {
    run_chooser(st_, GTK_FILE_CHOOSER_ACTION_OPEN, std::move(request), std::move(done));
    return true;
  }
  bool pick_folder_dialog(lib::FileDialogRequest request,
                          std::function<void(std::optional<std::string>)> done) override {
    run_chooser(st_, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, std::move(request),
                [done = std::move(done)](std::optional<std::vector<std::string>> r) {
                  done(r ? std::optional<std::string>(r->front()) : std::nullopt);
                });
    return true;
  }
  // False means only that the label is not this window's. True means the request was handed over,
  // even if the window turns out to be destroyed when the callback runs.
  bool show_window(std::string_view label) override {
    if (label != st_->label) return false;
    module_run_on_main([st = st_] {
      if (st->window == nullptr) return;
      gtk_widget_show_all(st->window);
      gtk_window_present(GTK_WINDOW(st->window));
    });
    return true;
  }

 private:
  std::shared_ptr<WindowState> st_;
  WindowEvents events_;
};

// alert/confirm/prompt of the page, answered by a native dialog.
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  auto* st = static_cast<WindowState*>(data);
  const auto type = webkit_script_dialog_get_dialog_type(dialog);
  // FALSE leaves this kind of dialog to WebKit's own handling.
  if (type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) return FALSE;
  const bool ask = type != WEBKIT_SCRIPT_DIALOG_ALERT;
  // The page's message is passed as an argument to "%s", so a percent sign in it is not read as a
  // format.
  GtkWidget* md = gtk_message_dialog_new(st->window ? GTK_WINDOW(st->window) : nullptr, GTK_DIALOG_MODAL,
                                         ask ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                         ask ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
                                         webkit_script_dialog_get_message(dialog));
  GtkWidget* entry = nullptr;
  if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
    entry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(entry), webkit_script_dialog_prompt_get_default_text(dialog));
    gtk_container_add(GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(md))), entry);
    gtk_widget_show(entry);
  }
  // Waits for the answer, because the result must be stored in `dialog` before this handler
  // returns. Closing the dialog or pressing Escape gives a response other than OK and so counts as
  // a refusal.
  const int r = gtk_dialog_run(GTK_DIALOG(md));
  if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM) webkit_script_dialog_confirm_set_confirmed(dialog, r == GTK_RESPONSE_OK);
  // After a cancelled prompt no text is set, and the page's prompt() then returns null instead of
  // an empty string.
  if (entry != nullptr && r == GTK_RESPONSE_OK) {
    webkit_script_dialog_prompt_set_text(dialog, gtk_entry_get_text(GTK_ENTRY(entry)));
  }
  // Destroys the entry as well, so its text has to be read before this point.
  gtk_widget_destroy(md);
  return TRUE;
}

// The window shows only the bridge's own pages: other addresses open in the
// system's program when they are web links and never inside the window.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* st = static_cast<WindowState*>(data);
  // Responses keep WebKit's default treatment; only navigations and requests for new windows are
  // judged below.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const std::string uri = webkit_uri_request_get_uri(req);
  const bool own = uri == st->origin || uri.starts_with(st->origin + "/") || uri.starts_with(st->origin + "#");
  // An own page that asks for a new window does not pass here; it reaches the ignore below, so no
  // second window opens.
  if (own && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  if (uri.starts_with("https://") || uri.starts_with("http://") || uri.starts_with("mailto:") ||
      uri.starts_with("tel:")) {
    // Requires a user gesture, so a script cannot start outside programs by itself.
    if (!own && webkit_navigation_action_is_user_gesture(action)) {
      g_app_info_launch_default_for_uri(uri.c_str(), nullptr, nullptr);
    }
  }
  // Reached by everything not let through above, including links just handed to the system. TRUE
  // tells WebKit that the decision has been made.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Owns the window and its main loop. The constructor builds the widgets, run() loads the page and
// blocks until the loop is quit, and the destructor removes a window that is still there.
// Construction, run() and destruction belong on the main thread after module_open_display has
// succeeded; quit() and window_state() pass their work to that thread themselves.
class GtkFrontEnd final : public WindowFrontEnd, public WindowHost {
 public:
  GtkFrontEnd(const WindowConfig& config, const WindowIcon& icon, std::string url, WindowEvents events)
      : st_(std::make_shared<WindowState>()), url_(std::move(url)), config_(config) {
    st_->label = config.label;
    st_->origin = url_.substr(0, url_.find('/', url_.find("://") + 3));
    handle_ = std::make_shared<WindowHandle>(st_, std::move(events));

    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    st_->window = win;
    gtk_window_set_title(GTK_WINDOW(win), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(win), static_cast<int>(config.width), static_cast<int>(config.height));
    // A minimum applies only when both sides are configured.
    if (config.min_width && config.min_height) {
      GdkGeometry g{};
      g.min_width = static_cast<int>(*config.min_width);
      g.min_height = static_cast<int>(*config.min_height);
      gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &g, GDK_HINT_MIN_SIZE);
    }
    if (config.center) gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(GTK_WINDOW(win), config.resizable);
    gtk_window_set_decorated(GTK_WINDOW(win), config.decorations);
    // GdkPixbuf trusts the given dimensions, so the byte count must match them exactly: a 32 by 32
    // icon needs 4096 bytes. On a mismatch the window simply gets no icon.
    if (icon.rgba.size() == static_cast<std::size_t>(icon.width) * icon.height * 4 && icon.width > 0) {
      // The pixbuf refers to the pixels without copying them and has no release function, so they
      // must stay in place as constant data. A row is width * 4 bytes.
      GdkPixbuf* pb = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                               static_cast<int>(icon.width), static_cast<int>(icon.height),
                                               static_cast<int>(icon.width * 4), nullptr, nullptr);
      gtk_window_set_icon(GTK_WINDOW(win), pb);
      g_object_unref(pb);
    }
    GtkWidget* view = webkit_web_view_new();
    WebKitSettings* s = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
    webkit_settings_set_enable_developer_extras(s, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(s, FALSE);
    // The handlers get a raw pointer without a reference; st_ must therefore outlive the widgets,
    // which the destructor's order ensures.
    g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), st_.get());
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), st_.get());
    gtk_container_add(GTK_CONTAINER(win), view);
    g_signal_connect(win, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer d) {
                       // Clearing the pointer is what tells queued commands and handles that the
                       // window is gone. The level check matters when the destructor destroys the
                       // window after the loop has ended, since gtk_main_quit needs a running
                       // loop.
                       static_cast<WindowState*>(d)->window = nullptr;
                       if (gtk_main_level() > 0) gtk_main_quit();
                     }),
                     st_.get());
    view_ = view;
  }

  ~GtkFrontEnd() override {
    // Already null if the user closed the window. Otherwise the destroy handler runs now, while
    // st_ still exists.
    if (st_->window != nullptr) gtk_widget_destroy(st_->window);
    st_->window = nullptr;
  }

  lib::AppHandlePtr handle() override { return handle_; }
  WindowHost* host() override { return this; }

  void run(std::function<void()> on_started) override {
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view_), url_.c_str());
    // A window configured as invisible still loads its page and appears once show_window is
    // called.
    if (config_.visible) gtk_widget_show_all(st_->window);
    // The setup step runs once the loop is running (an idle callback), not
    // before it as g_main_context_invoke would do on this thread.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer d) -> gboolean {
          (*static_cast<std::function<void()>*>(d))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(on_started)),
        [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
    // The start routine blocked SIGINT/SIGTERM in every thread; here they end
    // the loop, delivered to this thread only.
    auto on_signal = +[](gpointer) -> gboolean {
      if (gtk_main_level() > 0) gtk_main_quit();
      // Keeps the source installed, so the ids removed after the loop are still valid.
      return G_SOURCE_CONTINUE;
    };
    // The handlers must be in place before the signals are unblocked: one that has been pending
    // since startup is then delivered to them instead of ending the process by default.
    const guint sig_int = g_unix_signal_add(SIGINT, on_signal, nullptr);
    const guint sig_term = g_unix_signal_add(SIGTERM, on_signal, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    gtk_main();
    // Blocked again before the handlers go, so a late signal stays pending instead of taking its
    // default action.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    g_source_remove(sig_int);
    g_source_remove(sig_term);
  }

  void quit() override {
    module_run_on_main([] {
      if (gtk_main_level() > 0) gtk_main_quit();
    });
  }

  nlohmann::json window_state() override {
    // Shared with the callback because the caller may give up first; a late set_value then still
    // has a live promise to write to.
    auto promise = std::make_shared<std::promise<nlohmann::json>>();
    auto fut = promise->get_future();
    module_run_on_main([st = st_, promise] {
      if (st->window == nullptr) {
        promise->set_value(nullptr);
        return;
      }
      GtkWindow* w = GTK_WINDOW(st->window);
      int x = 0, y = 0, width = 0, height = 0;
      gtk_window_get_position(w, &x, &y);
      gtk_window_get_size(w, &width, &height);
      GdkWindow* gw = gtk_widget_get_window(st->window);
      // A window that is not realized yet has no GdkWindow; the empty state then reports it as not
      // maximized, minimized or fullscreen.
      const GdkWindowState s = gw ? gdk_window_get_state(gw) : GdkWindowState{};
      // GTK measures in logical pixels, and the values below are multiplied into device pixels: a
      // width of 800 at scale 2 is reported as 1600.
      const int scale = gtk_widget_get_scale_factor(st->window);
      promise->set_value(nlohmann::json{
          {"title", gtk_window_get_title(w) ? gtk_window_get_title(w) : ""},
          {"innerSize", {{"width", width * scale}, {"height", height * scale}}},
          {"outerSize", {{"width", width * scale}, {"height", height * scale}}},
          {"innerPosition", {{"x", x * scale}, {"y", y * scale}}},
          {"outerPosition", {{"x", x * scale}, {"y", y * scale}}},
          {"scaleFactor", scale},
          {"isMaximized", (s & GDK_WINDOW_STATE_MAXIMIZED) != 0},
          {"isMinimized", (s & GDK_WINDOW_STATE_ICONIFIED) != 0},
          {"isFullscreen", (s & GDK_WINDOW_STATE_FULLSCREEN) != 0},
          {"isFocused", gtk_window_is_active(w) != 0},
          {"isVisible", gtk_widget_get_visible(st->window) != 0},
          {"isDecorated", gtk_window_get_decorated(w) != 0},
          {"isResizable", gtk_window_get_resizable(w) != 0},
      });
    });
    // Limits the wait when the main loop is busy or not running. The caller gets null, the same
    // answer as for a destroyed window.
    if (fut.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return nullptr;
    return fut.get();
  }

 private:
  std::shared_ptr<WindowState> st_;
  std::string url_;
  WindowConfig config_;
  std::shared_ptr<WindowHandle> handle_;
  // Borrowed: the window contains the view and destroys it along with itself.
  GtkWidget* view_ = nullptr;
};

void module_run_on_main(std::function<void()> fn) {
  // On the heap because the call may run after this function has returned; the destroy callback
  // deletes it once the source is finished.
  auto* p = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer d) -> gboolean {
        (*static_cast<std::function<void()>*>(d))();
        return G_SOURCE_REMOVE;
      },
      p, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
}

bool module_open_display() {
  // gtk_init_check reports a missing display through its result, where gtk_init would end the
  // process.
  const bool up = gtk_init_check(nullptr, nullptr) != 0;
  // GTK sets every locale category from the environment; numbers are read
  // and written in one form whatever the user's locale says.
  std::setlocale(LC_NUMERIC, "C");
  return up;
}

std::unique_ptr<WindowFrontEnd> module_create(const WindowConfig& config, const WindowIcon& icon, std::string url,
                                              WindowEvents events) {
  return std::make_unique<GtkFrontEnd>(config, icon, std::move(url), std::move(events));
}

// The module's functions are reached through this table, so they can stay in the unnamed
// namespace.
constexpr WindowModule kModule{kWindowModuleVersion, &module_open_display, &module_run_on_main, &module_create};

}  // namespace

}  // namespace kvr::shell

// C linkage keeps the symbol name unmangled for lookup by name, and default visibility exports it
// even from a build that hides symbols. The table is static, so the pointer is valid only while
// the module stays loaded.
extern "C" __attribute__((visibility("default"))) const kvr::shell::WindowModule* kvr_window_module() {
  return &kvr::shell::kModule;
}
