// Cancelling questions. A question's cancel belongs to that question: its
// command's CancelToken. While it runs the question is listed here, and
// cancel_ai_stream cancels the questions listed at that moment; a question
// that starts later is not affected.
#pragma once

#include "lib/app_handle.h"
#include "lib/cancel_token.h"

#include <memory>

namespace kvr::lib {

class QuestionApp;

// One question while it runs, listed for the guard's lifetime. `app()` is the
// page's handle for the question's events (null when `app` is): they stop at
// the cancel, and cancel_ai_stream itself closes the question for the page
// with one "rag-stream-done" in the success form, unless the question had
// sent its own already; nothing of the question follows it.
class RunningQuestion {
 public:
  explicit RunningQuestion(CancelToken token, AppHandlePtr app = nullptr);
  ~RunningQuestion();
  RunningQuestion(const RunningQuestion&) = delete;
  RunningQuestion& operator=(const RunningQuestion&) = delete;

  AppHandlePtr app() const;

 private:
  std::shared_ptr<QuestionApp> question_;
};

// Cancels every question running now.
void request_stream_cancel();

}  // namespace kvr::lib
