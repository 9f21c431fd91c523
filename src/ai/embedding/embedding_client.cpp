/*
 * Turns texts into embedding vectors with one HTTP POST per batch, and converts vectors to and
 * from the bytes stored in the database. embed_batch writes the JSON body, sends it, reads the
 * reply through the two json_record descriptions, restores the input order and checks the count;
 * embed is a batch of one. Transport messages and HTTP error bodies pass through mask_key before
 * they are quoted in an error. The blob functions need no client: the length alone gives the
 * number of floats.
 */
#include "ai/embedding/embedding_client.h"

#include "util/http_client.h"
#include "util/json_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

namespace kvr::ai::embedding {

namespace {

// One item of the reply. index is the position of its text in the request's input list, and
// embed_batch sorts by it.
struct EmbeddingData {
  Vector embedding;
  std::uint64_t index = 0;
};
constexpr auto json_record(std::type_identity<EmbeddingData>) {
  using namespace util::json;
  return record<EmbeddingData>("EmbeddingData", field("embedding", &EmbeddingData::embedding),
                               field("index", &EmbeddingData::index));
}

struct EmbeddingResponse {
  std::vector<EmbeddingData> data;
  std::string model;
};
constexpr auto json_record(std::type_identity<EmbeddingResponse>) {
  using namespace util::json;
  return record<EmbeddingResponse>("EmbeddingResponse", field("data", &EmbeddingResponse::data),
                                   field("model", &EmbeddingResponse::model));
}

std::string request_json(const std::string& model, const std::vector<std::string>& texts) {
  std::string out = "{\"model\":";
  util::json::write_string(out, model);
  out += ",\"input\":[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ',';
    util::json::write_string(out, texts[i]);
  }
  out += "]}";
  return out;
}

}  // namespace

// The settings are copied, so config need not outlive the client.
EmbeddingClient::EmbeddingClient(const AiConfig& config)
    : api_key_(config.embedding_api_key.empty() ? config.llm_api_key : config.embedding_api_key),
      base_url_(config.embedding_base_url),
      model_(config.embedding_model) {}

std::expected<std::vector<Vector>, std::string> EmbeddingClient::embed_batch(
    const std::vector<std::string>& texts) const {
  if (texts.empty()) return std::vector<Vector>{};
  if (texts.size() > kMaxBatch) {
    return std::unexpected(fmt::format("Batch size {} exceeds maximum of {}", texts.size(), kMaxBatch));
  }
  util::http::Request request;
  request.method = "POST";
  request.url = base_url_;
  request.headers = {{"Authorization", "Bearer " + api_key_}, {"Content-Type", "application/json"}};
  request.body = request_json(model_, texts);
  request.total_timeout = timeout_;
  auto response = util::http::perform(request);
  const auto masked = [this](std::string text) { return mask_key(std::move(text), api_key_); };
  if (!response) {
    const auto& f = response.error();
    // The body broke off after the status was known, so the status picks the message: 503 is
    // reported as an API error, 200 as a response that cannot be parsed.
    if (f.stage == util::http::Failure::Stage::ReadBody) {
      if (f.status < 200 || f.status > 299) {
        return std::unexpected(fmt::format("Embedding API error: HTTP {} - <unable to read body>", f.status));
      }
      return std::unexpected("Failed to parse embedding response: " + masked(f.message));
    }
    return std::unexpected("Embedding request failed: " + masked(f.message));
  }
  if (response->status < 200 || response->status > 299) {
    return std::unexpected(
        fmt::format("Embedding API error: HTTP {} - {}", response->status, masked(util::http::body_text(*response))));
  }
  auto parsed = util::json::read<EmbeddingResponse>(response->body);
  if (!parsed) return std::unexpected("Failed to parse embedding response: " + parsed.error().to_string());
  // Callers pair vectors with texts by position, so items arriving with index 2, 0, 1 must leave
  // as 0, 1, 2.
  std::stable_sort(parsed->data.begin(), parsed->data.end(),
                   [](const EmbeddingData& a, const EmbeddingData& b) { return a.index < b.index; });
  // A missing or extra item would break that pairing, so the whole batch is refused. The check
  // also lets embed take front() without testing for an empty result.
  if (parsed->data.size() != texts.size()) {
    return std::unexpected(
        fmt::format("Embedding count mismatch: expected {}, got {}", texts.size(), parsed->data.size()));
  }
  std::vector<Vector> out;
  out.reserve(parsed->data.size());
  for (auto& d : parsed->data) out.push_back(std::move(d.embedding));
  return out;
}

std::expected<Vector, std::string> EmbeddingClient::embed(std::string_view text) const {
  auto batch = embed_batch({std::string(text)});
  if (!batch) return std::unexpected(std::move(batch.error()));
  return std::move(batch->front());
}

std::string encode_embedding_blob(const Vector& vector) {
  std::string blob(vector.size() * 4, '\0');
  for (std::size_t i = 0; i < vector.size(); ++i) {
    std::uint32_t bits = std::bit_cast<std::uint32_t>(vector[i]);
    // Swapped on big-endian hosts so that the stored bytes are the same everywhere: 1.0f has the
    // bits 0x3F800000 and is stored as 00 00 80 3F.
    if constexpr (std::endian::native == std::endian::big) bits = std::byteswap(bits);
    std::memcpy(blob.data() + i * 4, &bits, 4);
  }
  return blob;
}

void decode_embedding_blob(std::string_view blob, Vector& out) {
  const std::size_t n = blob.size() / 4;
  // Floats already in out stay in front; the new ones start at base.
  const std::size_t base = out.size();
  out.resize(base + n);
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out.data() + base, blob.data(), n * 4);
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      std::uint32_t bits;
      std::memcpy(&bits, blob.data() + i * 4, 4);
      out[base + i] = std::bit_cast<float>(std::byteswap(bits));
    }
  }
}

}  // namespace kvr::ai::embedding
