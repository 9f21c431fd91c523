// Cancelling questions. A question's cancel belongs to that question: its
// command's CancelToken. While it runs the question is listed here, and
// cancel_ai_stream cancels the questions listed at that moment; a question
// that starts later is not affected.
#pragma once

#include "lib/app_handle.h"
#include "lib/cancel_token.h"

#include <list>

namespace kvr::lib {

// Lists `token` among the running questions for the guard's lifetime.
class RunningQuestion {
 public:
  explicit RunningQuestion(CancelToken token);
  ~RunningQuestion();
  RunningQuestion(const RunningQuestion&) = delete;
  RunningQuestion& operator=(const RunningQuestion&) = delete;

 private:
  std::list<CancelToken>::iterator at_;
};

// Cancels every question running now.
void request_stream_cancel();

// `app` for one question: its events stop once `token` is cancelled (an
// event being sent at that moment is the last), so nothing of a cancelled
// question reaches the page after the cancel.
AppHandlePtr question_app(AppHandlePtr app, CancelToken token);

}  // namespace kvr::lib
