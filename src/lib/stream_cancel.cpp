#include "lib/stream_cancel.h"

#include <atomic>

namespace kvr::lib {

namespace {
std::atomic<bool> g_cancel{false};
}

void request_stream_cancel() { g_cancel.store(true, std::memory_order_release); }
void clear_stream_cancel() { g_cancel.store(false, std::memory_order_release); }
bool stream_cancel_requested() { return g_cancel.load(std::memory_order_acquire); }

}  // namespace kvr::lib
