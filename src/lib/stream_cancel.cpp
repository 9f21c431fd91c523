#include "lib/stream_cancel.h"

#include <mutex>

namespace kvr::lib {

namespace {

std::mutex g_mu;
std::list<CancelToken>& running() {
  static std::list<CancelToken> list;
  return list;
}

class QuestionApp final : public AppHandle {
 public:
  QuestionApp(AppHandlePtr app, CancelToken token) : app_(std::move(app)), token_(std::move(token)) {}

  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    token_.unless_cancelled([&] { app_->emit(event, payload); });
  }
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
};

}  // namespace

RunningQuestion::RunningQuestion(CancelToken token) {
  std::lock_guard lock(g_mu);
  at_ = running().insert(running().end(), std::move(token));
}

RunningQuestion::~RunningQuestion() {
  std::lock_guard lock(g_mu);
  running().erase(at_);
}

void request_stream_cancel() {
  std::lock_guard lock(g_mu);
  for (const auto& token : running()) token.cancel();
}

AppHandlePtr question_app(AppHandlePtr app, CancelToken token) {
  if (!app) return app;
  return std::make_shared<QuestionApp>(std::move(app), std::move(token));
}

}  // namespace kvr::lib
