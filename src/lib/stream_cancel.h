// The one process-wide cancel flag of streamed answers: cancel_ai_stream sets
// it, each streamed question clears it at its start and stops when it sees it.
#pragma once

namespace kvr::lib {

void request_stream_cancel();
void clear_stream_cancel();
bool stream_cancel_requested();

}  // namespace kvr::lib
