// The background work after an archive run (and after a full re-embedding
// request): embedding sync, statistics refresh and trip-cluster refresh.
#pragma once

#include "lib/app_handle.h"

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace kvr::ai::embedding {

// Resets the embedding flags of the named tickets (or, with force_resync and
// no list, of every live ticket), then starts the post-processing job on a
// blocking worker and returns without waiting for it.
std::expected<void, std::string> auto_sync_embeddings_after_archive(
    const lib::AppHandlePtr& app, const std::optional<std::vector<std::string>>& ticket_ids, bool force_resync);

}  // namespace kvr::ai::embedding
