/*
 * Lets running questions be cancelled from outside while the page still sees exactly one closing
 * event for each that has a handle. A RunningQuestion puts a QuestionApp into a shared list and
 * hands it out in place of the page's handle, so the question's events pass the token check. A
 * cancel request walks that list, and the guard's destructor takes the entry out again.
 */
#include "lib/stream_cancel.h"

#include "ai/insight/phase_events.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>

namespace kvr::lib {

// The running question's events pass here. An event is sent only while the
// token holds (CancelToken::unless_cancelled), so once cancel() returns no
// event of the question is under way any more and `done_sent_` is final.
class QuestionApp final : public AppHandle {
 public:
  QuestionApp(AppHandlePtr app, CancelToken token)
      : app_(std::move(app)), token_(std::move(token)), started_(std::chrono::steady_clock::now()) {}

  bool has_app() const { return app_ != nullptr; }

  // The token is cancelled first, even without a handle; only then can the flag be trusted. The
  // exchange lets one caller through, so a repeated cancel sends nothing more. The closing event
  // goes straight to `app_`, because emit() would now drop it.
  void cancel_and_close() {
    token_.cancel();
    if (!app_ || done_sent_.exchange(true)) return;
    nlohmann::ordered_json done;
    done["sources"] = nlohmann::ordered_json::array();
    done["query_time_ms"] = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_).count());
    app_->emit(ai::insight::kDoneEvent, done);
  }

  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    token_.unless_cancelled([&] {
      // Set inside the token's check, so a cancel either finds the done event recorded or stops it
      // from being sent.
      if (event == ai::insight::kDoneEvent) done_sent_.store(true);
      app_->emit(event, payload);
    });
  }
  // Dialogs, windows and listeners are passed on without asking the token; the cancel silences
  // events only.
  bool save_file_dialog(FileDialogRequest request, std::function<void(std::optional<std::string>)> done) override {
    return app_->save_file_dialog(std::move(request), std::move(done));
  }
  bool open_file_dialog(FileDialogRequest request,
                        std::function<void(std::optional<std::vector<std::string>>)> done) override {
    return app_->open_file_dialog(std::move(request), std::move(done));
  }
  bool pick_folder_dialog(FileDialogRequest request, std::function<void(std::optional<std::string>)> done) override {
    return app_->pick_folder_dialog(std::move(request), std::move(done));
  }
  bool show_window(std::string_view label) override { return app_->show_window(label); }
  bool listen_once(std::string_view event, PageEventListener listener) override {
    return app_->listen_once(event, std::move(listener));
  }

 private:
  AppHandlePtr app_;
  CancelToken token_;
  std::chrono::steady_clock::time_point started_;
  std::atomic<bool> done_sent_{false};
};

namespace {

// Guards the list below; each access to it holds this lock.
std::mutex g_mu;
std::list<std::shared_ptr<QuestionApp>>& running() {
  static std::list<std::shared_ptr<QuestionApp>> list;
  return list;
}

}  // namespace

RunningQuestion::RunningQuestion(CancelToken token, AppHandlePtr app)
    : question_(std::make_shared<QuestionApp>(std::move(app), std::move(token))) {
  std::lock_guard lock(g_mu);
  running().push_back(question_);
}

RunningQuestion::~RunningQuestion() {
  std::lock_guard lock(g_mu);
  running().remove(question_);
}

// QuestionApp uses its inner handle without a null check, so a question started without one must
// get null here, not the wrapper.
AppHandlePtr RunningQuestion::app() const { return question_->has_app() ? question_ : nullptr; }

void request_stream_cancel() {
  std::lock_guard lock(g_mu);
  // The lock is held while the closing events go out, so a question that ends meanwhile waits in
  // its destructor. Handling such an event must not start or end a RunningQuestion on this same
  // thread, as the mutex is not recursive.
  for (const auto& question : running()) question->cancel_and_close();
}

}  // namespace kvr::lib
