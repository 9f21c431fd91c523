#include "ai/plan/ticket_detail.h"

#include "util/json_utf8.h"

namespace kvr::ai::plan {

nlohmann::ordered_json TicketDetail::serialize() const {
  auto out = util::json::to_json(*this);
  util::json::replace_invalid_utf8(out);  // OCR text may hold broken bytes
  return out;
}

}  // namespace kvr::ai::plan
