/*
 * Makes the duplicate checks callable as named commands. Each handler reads its arguments, if it
 * has any, calls one function of the dedup headers and turns the result into JSON. The first step
 * that fails returns its error, so no check runs with an incomplete set of arguments. The handlers
 * capture nothing and share no state.
 */
#include "ticket_dedup/dedup_commands.h"

#include "lib/args.h"
#include "lib/field_map_arg.h"
#include "ticket_dedup/folio_duplicates.h"
#include "ticket_dedup/ticket_duplicate_check.h"

namespace kvr::ticket_dedup {

void register_ticket_dedup_commands(lib::CommandRegistry& r) {
  r.add("check_ticket_duplicate", [](const lib::CommandCall& call) -> lib::CommandResult {
    lib::Args args(call.name, call.args);
    auto id = args.required<std::string>("ticketRecordId");
    if (!id) return std::unexpected(id.error());
    auto type = args.required<std::string>("ticketType");
    if (!type) return std::unexpected(type.error());
    auto fields = lib::required_field_map(args, "checkFields");
    if (!fields) return std::unexpected(fields.error());
    auto result = check_ticket_duplicate(*id, *type, *fields);
    if (!result) return std::unexpected(result.error());
    return to_json(*result);
  });
  r.add("check_duplicate_folios_in_stay", [](const lib::CommandCall& call) -> lib::CommandResult {
    lib::Args args(call.name, call.args);
    auto stay = args.required<std::string>("stayId");
    if (!stay) return std::unexpected(stay.error());
    auto groups = check_duplicate_folios_in_stay(*stay);
    if (!groups) return std::unexpected(groups.error());
    return to_json(*groups);
  });
  r.add("detect_duplicate_folios", [](const lib::CommandCall&) -> lib::CommandResult {
    auto groups = detect_duplicate_folios();
    if (!groups) return std::unexpected(groups.error());
    return to_json(*groups);
  });
  // The pair of counts goes out as a two-element array without names, so the receiver has to tell
  // them apart by position; swapping them here would go unnoticed.
  r.add("auto_deduplicate_folios", [](const lib::CommandCall&) -> lib::CommandResult {
    auto counts = auto_deduplicate_folios();
    if (!counts) return std::unexpected(counts.error());
    return nlohmann::ordered_json::array({counts->first, counts->second});
  });
}

}  // namespace kvr::ticket_dedup
