// The client of the OpenAI-compatible embeddings endpoint: texts in, one
// vector of 32-bit floats per text out, in the texts' order. Built from an
// AiConfig (the embedding key, or the chat key when that is empty); every
// call is one synchronous exchange on the caller's thread, with no retry and
// no shared state. Errors are English texts with fixed beginnings
// ("Embedding request failed: ", "Embedding API error: HTTP " ...) and never
// carry the key; plain http is refused except to this machine.
#pragma once

#include "ai/ai_config.h"

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kvr::ai::embedding {

using Vector = std::vector<float>;

// The most texts one request may carry; a longer list is refused, not split.
inline constexpr std::size_t kMaxBatch = 100;

class EmbeddingClient {
 public:
  explicit EmbeddingClient(const AiConfig& config);

  // One vector per text, in order. An empty list sends nothing.
  std::expected<std::vector<Vector>, std::string> embed_batch(const std::vector<std::string>& texts) const;
  std::expected<Vector, std::string> embed(std::string_view text) const;

  const std::string& base_url() const { return base_url_; }
  const std::string& model() const { return model_; }
  // Whole-exchange timeout, 30 s by default.
  void set_timeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }

 private:
  std::string api_key_;
  std::string base_url_;
  std::string model_;
  std::chrono::milliseconds timeout_{30000};
};

// The stored form of a vector: its floats as 4-byte little-endian IEEE 754
// values, nothing before, between or after them.
std::string encode_embedding_blob(const Vector& vector);
// Appends the floats of `blob` (whose size must be a multiple of 4) to `out`.
void decode_embedding_blob(std::string_view blob, Vector& out);

}  // namespace kvr::ai::embedding
