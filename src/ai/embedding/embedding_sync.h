// Keeps ticket_embeddings in step with the stored tickets: each ticket that
// needs it is rendered as documents, embedded in one request, and its rows
// replaced and its flag set in one transaction, so a failure never leaves a
// ticket half-written or without its previous rows.
#pragma once

#include "ai/embedding/embedding_client.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kvr::util::sqlite {
class Connection;
}

namespace kvr::ai::embedding {

// (current position, total tickets, message text).
using SyncProgress = std::function<void(std::size_t, std::size_t, const std::string&)>;

// Without ids: every live ticket whose flags say it needs a sync; with ids:
// each listed live ticket in list order, whatever its flags. Answers
// {"failed", "success", "total"}; fails only when the unsynced tickets cannot
// be selected. Runs on the caller's own connection, one ticket after another.
std::expected<nlohmann::json, std::string> sync_ticket_embeddings_with_progress(
    util::sqlite::Connection& db, const EmbeddingClient& client,
    const std::optional<std::vector<std::string>>& ticket_ids, const SyncProgress& progress);

// The type code that the document builder is given for a ticket_type label.
std::string embedding_type_code(const std::string& ticket_type);

struct EmbeddingCoverage {
  std::int64_t total_tickets = 0;     // live archived tickets
  std::int64_t embedded_tickets = 0;  // live tickets with at least one embedding row
  std::int64_t pending_tickets = 0;   // total - embedded, never negative
};
std::expected<EmbeddingCoverage, std::string> count_embedding_coverage(util::sqlite::Connection& db);

}  // namespace kvr::ai::embedding
