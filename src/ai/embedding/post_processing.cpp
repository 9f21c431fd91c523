#include "ai/embedding/post_processing.h"

namespace kvr::ai::embedding {

std::expected<void, std::string> auto_sync_embeddings_after_archive(const lib::AppHandlePtr&,
                                                                    const std::optional<std::vector<std::string>>&,
                                                                    bool) {
  // The job's body comes with the embedding sync; the archive run treats this as "not available".
  return std::unexpected(std::string("后处理任务暂不可用"));
}

}  // namespace kvr::ai::embedding
