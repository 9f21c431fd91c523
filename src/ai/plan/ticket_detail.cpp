#include "ai/plan/ticket_detail.h"

namespace kvr::ai::plan {

nlohmann::ordered_json TicketDetail::serialize() const { return util::json::to_json(*this); }

}  // namespace kvr::ai::plan
