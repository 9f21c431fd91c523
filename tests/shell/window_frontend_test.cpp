// The window front end under a display (ctest runs this under Xvfb; without
// a display it is skipped): live window facts over the bridge, the native
// file dialogs, and alert/confirm answered by native message dialogs.
#include "shell/desktop_app.h"
#include "shell/invoke_key.h"
#include "shell/shell.h"
#include "shell/window.h"

#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <webkit2/webkit2.h>

#include "shell/temp_dir.h"

#include <cstdlib>
#include <future>
#include <thread>

namespace kvr::shell {
namespace {

// Every character a key can hold, so that the page's reading of the URL
// fragment and its header are tested for all of them.
const std::string kKey(kInvokeKeyAlphabet);

// Runs `fn` on the GTK thread and waits for it.
template <typename F>
auto on_main(F fn) -> decltype(fn()) {
  using R = decltype(fn());
  // A packaged_task cannot be copied, so a shared pointer lets the queued closure hold it. The
  // future also carries an exception thrown by `fn` back to the waiting thread.
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
  auto fut = task->get_future();
  run_on_main([task] { (*task)(); });
  return fut.get();
}

// Polls `pred` (on the GTK thread) for up to ten seconds.
bool eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 100; ++i) {
    if (on_main(pred)) return true;
    // The pause is taken on the calling thread, not on the GTK thread, so the main loop can go on
    // drawing and loading between two looks.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Answers the shown dialog of the given kind with `response`, again and
// again until it closes: a file chooser may refuse an answer while its
// folder is still loading.
bool answer_dialog(GType kind, int response) {
  bool responded = false;
  // The predicate holds once no matching dialog is visible and an answer has been given. Before
  // the dialog appears `responded` is still false, so an empty screen means waiting and not
  // success.
  return eventually([&] {
    GList* tops = gtk_window_list_toplevels();
    GtkWidget* shown = nullptr;
    for (GList* it = tops; it != nullptr; it = it->next) {
      if (G_TYPE_CHECK_INSTANCE_TYPE(it->data, kind) && gtk_widget_get_visible(GTK_WIDGET(it->data))) {
        shown = GTK_WIDGET(it->data);
      }
    }
    // The caller owns the list but not the windows in it, so just the list is freed.
    g_list_free(tops);
    if (shown == nullptr) return responded;
    gtk_dialog_response(GTK_DIALOG(shown), response);
    responded = true;
    // Having sent a response does not prove that the dialog closed. The next poll finds out, and
    // answers again if it is still there.
    return false;
  });
}

// Looks for a web view that is the direct child of a top-level window and returns null if there is
// none. It calls GTK, so the tests run it on the GTK thread.
WebKitWebView* find_view() {
  GList* tops = gtk_window_list_toplevels();
  WebKitWebView* view = nullptr;
  for (GList* it = tops; it != nullptr; it = it->next) {
    GtkWidget* child = GTK_IS_BIN(it->data) ? gtk_bin_get_child(GTK_BIN(it->data)) : nullptr;
    if (child != nullptr && WEBKIT_IS_WEB_VIEW(child)) view = WEBKIT_WEB_VIEW(child);
  }
  g_list_free(tops);
  return view;
}

// Starts a script in the page; its result (as text) arrives in the future.
std::future<std::string> run_script(const std::string& script) {
  // The promise lives on the heap because the callback runs after this function has returned. The
  // callback deletes it once the value is set.
  auto promise = new std::promise<std::string>();
  auto fut = promise->get_future();
  on_main([&] {
    // This call merely starts the script. Returning the future at once matters for confirm(),
    // whose script cannot finish until the test has answered the dialog.
    webkit_web_view_evaluate_javascript(
        find_view(), script.c_str(), -1, nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* res, gpointer data) {
          auto* p = static_cast<std::promise<std::string>*>(data);
          // A script that fails gives a null value here, which reaches the test as "<error>" and
          // not as a future that is never ready.
          JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), res, nullptr);
          char* s = v ? jsc_value_to_string(v) : nullptr;
          p->set_value(s ? s : "<error>");
          g_free(s);
          if (v) g_object_unref(v);
          delete p;
        },
        promise);
    return 0;
  });
  return fut;
}

TEST(WindowFrontEnd, LiveFactsFileDialogsAndScriptDialogs) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') GTEST_SKIP() << "no display";
  const auto dir = testing::make_temp_dir("kvr-shell-window");
  // These folders, like the variables below, are set before the window front end runs, so its
  // data, cache and settings stay out of the user's own.
  for (const char* v : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"}) {
    setenv(v, (dir / v).c_str(), 1);
  }
  setenv("GSETTINGS_BACKEND", "memory", 1);
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  // Without the portal the file chooser is a dialog of this process, where answer_dialog() can
  // find it among the top-level windows.
  setenv("GTK_USE_PORTAL", "0", 1);

  std::unique_ptr<Shell> shell;
  std::thread worker;
  // The worker thread fills these fields and the test reads them after join(), so no lock is
  // needed. `saved` starts as "unset" to tell a missing answer from a cancelled dialog, which
  // gives an empty optional.
  struct Results {
    nlohmann::json size, title;
    std::optional<std::string> saved = "unset";
    bool open_cancelled = false;
    std::string confirm_yes, confirm_no, event_text, capabilities;
  } got;

  ShellBuilder b(kKey);
  register_default_plugins(b);
  // Returning false leaves a command to others. The one claimed here is called by the page, and
  // its answer is looked for in the page's text later.
  b.invoke_handler([](lib::Invoke call) {
    if (call.name != "get_build_capabilities") return false;
    call.respond(nlohmann::ordered_json{{"key_accepted", true}});
    return true;
  });
  b.setup([&](const lib::AppHandlePtr& app) -> std::expected<void, std::string> {
    EXPECT_TRUE(app->show_window("main"));
    EXPECT_FALSE(app->show_window("other"));
    // run() keeps the test's thread busy with the main loop, so the steps that wait need a thread
    // of their own.
    worker = std::thread([&, app] {
      httplib::Client cli("127.0.0.1", shell->bridge().port());
      const httplib::Headers h{{"X-Invoke-Key", kKey}, {"Origin", shell->bridge().origin()}};
      auto get = [&](const char* name) {
        // A missing connection or another status than 200 gives a null JSON, which the loop below
        // treats as not ready yet.
        auto r = cli.Post(("/invoke/" + std::string(name)).c_str(), h, "{}", "application/json");
        return r && r->status == 200 ? nlohmann::json::parse(r->body) : nlohmann::json();
      };
      // "%7C" is the "|" of the command name, encoded for the URL path. The window may need time
      // to reach its size, so the question is repeated for about ten seconds at most.
      for (int i = 0; i < 100 && get("plugin:window%7Cinner_size") != nlohmann::json{{"width", 1400}, {"height", 900}}; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      got.size = get("plugin:window%7Cinner_size");
      got.title = get("plugin:window%7Ctitle");

      std::promise<std::optional<std::string>> saved;
      lib::FileDialogRequest req;
      req.title = "保存报表";
      // The suggested name and the starting folder together make the path expected at the end,
      // since the dialog is accepted without any typing.
      req.default_name = "report.xlsx";
      req.starting_directory = dir.string();
      req.filters = {{"Excel", {"xlsx"}}};
      app->save_file_dialog(req, [&](std::optional<std::string> p) { saved.set_value(p); });
      answer_dialog(GTK_TYPE_FILE_CHOOSER_DIALOG, GTK_RESPONSE_ACCEPT);
      auto f = saved.get_future();
      if (f.wait_for(std::chrono::seconds(10)) == std::future_status::ready) got.saved = f.get();

      std::promise<bool> opened;
      // A cancelled dialog passes an empty optional, so `!p` is true exactly when no selection was
      // made.
      app->open_file_dialog({}, [&](std::optional<std::vector<std::string>> p) { opened.set_value(!p); });
      answer_dialog(GTK_TYPE_FILE_CHOOSER_DIALOG, GTK_RESPONSE_CANCEL);
      auto o = opened.get_future();
      // The left side is evaluated first, so get() is not called, and cannot block, when no answer
      // came in time.
      got.open_cancelled = o.wait_for(std::chrono::seconds(10)) == std::future_status::ready && o.get();

      eventually([] { return find_view() != nullptr && !webkit_web_view_is_loading(find_view()); });
      // The page's own call with the key it took from the URL.
      for (int i = 0; i < 50 && got.capabilities.find("key_accepted") == std::string::npos; ++i) {
        auto text = run_script("document.getElementById('capabilities').textContent");
        if (text.wait_for(std::chrono::seconds(5)) == std::future_status::ready) got.capabilities = text.get();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      // The order matters: start the script, answer its dialog, then read the result. Waiting for
      // the result first would run into the timeout, because confirm() holds the script until it
      // is answered.
      auto yes = run_script("confirm('继续吗?')");
      answer_dialog(GTK_TYPE_MESSAGE_DIALOG, GTK_RESPONSE_OK);
      if (yes.wait_for(std::chrono::seconds(10)) == std::future_status::ready) got.confirm_yes = yes.get();
      auto no = run_script("confirm('继续吗?')");
      answer_dialog(GTK_TYPE_MESSAGE_DIALOG, GTK_RESPONSE_CANCEL);
      if (no.wait_for(std::chrono::seconds(10)) == std::future_status::ready) got.confirm_no = no.get();
      // An event pushed from the backend reaches the page's list.
      for (int i = 0; i < 50 && got.event_text.find("kvr-window-test") == std::string::npos; ++i) {
        // The event is emitted anew in each round, so one sent before the page was listening does
        // no harm.
        app->emit("kvr-window-test", {{"n", 1}});
        auto text = run_script("document.getElementById('events').textContent");
        if (text.wait_for(std::chrono::seconds(5)) == std::future_status::ready) got.event_text = text.get();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      // Ends the main loop, which lets run() return on the test's thread.
      shell->quit();
    });
    return {};
  });
  RunOptions opt;
  opt.data_dir = dir / "data";
  opt.local_data_dir = dir / "local";
  auto built = b.build(*build_app_context(&EMBEDDED_ASSETS), opt);
  ASSERT_TRUE(built);
  shell = std::move(*built);
  EXPECT_EQ(shell->run(FrontEnd::Window), 0);
  if (worker.joinable()) worker.join();

  EXPECT_EQ(got.size, (nlohmann::json{{"width", 1400}, {"height", 900}}));
  EXPECT_EQ(got.title, "Trevaqo");
  EXPECT_EQ(got.saved, std::optional<std::string>((dir / "report.xlsx").string()));
  EXPECT_TRUE(got.open_cancelled);
  EXPECT_EQ(got.confirm_yes, "true");
  EXPECT_EQ(got.confirm_no, "false");
  EXPECT_NE(got.event_text.find(R"(kvr-window-test: {"n":1})"), std::string::npos) << got.event_text;
  EXPECT_NE(got.capabilities.find("key_accepted"), std::string::npos) << got.capabilities;
  // The shell goes before its folders are removed, so it does not lose its data directories while
  // still alive.
  shell.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kvr::shell
