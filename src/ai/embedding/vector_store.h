// Exhaustive cosine search over the stored ticket embeddings, and the
// clean-up of the embeddings of deleted tickets. Both run on the caller's
// thread and connection and take no lock of their own.
#pragma once

#include "ai/embedding/embedding_client.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace kvr::util::sqlite {
class Connection;
}

namespace kvr::ai::embedding {

struct SearchResult {
  std::string ticket_record_id;
  std::string chunk_text;
  float similarity = 0;
  bool operator==(const SearchResult&) const = default;
};

class VectorStore {
 public:
  // The best `top_k` chunks by cosine similarity, best first; equal
  // similarities keep the rows' created_at order. One ticket may appear once
  // per chunk. Fails as a whole on a BLOB whose length is not a multiple of 4
  // or a stored vector whose length differs from the query's.
  static std::expected<std::vector<SearchResult>, std::string> search(util::sqlite::Connection& db,
                                                                       const Vector& query, std::size_t top_k);

  // Removes every embedding row of a soft-deleted ticket; the number removed.
  static std::expected<std::int64_t, std::string> delete_embeddings_of_deleted_tickets(util::sqlite::Connection& db);
};

// The longest beginning of `text` that is at most `max_bytes` long and ends
// on a character boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

}  // namespace kvr::ai::embedding
