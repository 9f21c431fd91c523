#include "ai/embedding/vector_store.h"

#include "logger/logger.h"
#include "util/sqlite.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <optional>

namespace kvr::ai::embedding {

namespace {

// The similarity sums run in kLanes interleaved partial sums (element i goes
// to sum i % kLanes), combined in a fixed order: two SSE registers per sum,
// and the result is the same on every call and for identical vectors.
constexpr std::size_t kLanes = 8;

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

// The order key of created_at as SQLite's ORDER BY sees it: NULL first, then
// numbers, then text (binary collation), then BLOBs.
struct OrderKey {
  int type_rank = 0;
  double number = 0;
  std::size_t text_at = 0, text_len = 0;  // in the arena
};

// One scanned row: its texts live in one arena string, so the scan makes no
// allocation per row.
struct Row {
  std::size_t id_at, id_len, text_at, text_len;
  OrderKey created;
  float similarity = 0;
};

// Four floats side by side (GCC/Clang vector extension: SSE on x86-64).
using Quad = float __attribute__((vector_size(16)));

Quad load_quad(const float* p) {
  Quad v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Lane j of (lo, hi) is lane j of the eight partial sums.
float lane_sum(Quad lo, Quad hi) {
  return ((lo[0] + lo[1]) + (lo[2] + lo[3])) + ((hi[0] + hi[1]) + (hi[2] + hi[3]));
}

// Sum of squares of `v` (n floats).
float squares_of(const float* v, std::size_t n) {
  Quad lo{}, hi{};
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    const Quad a = load_quad(v + i), b = load_quad(v + i + 4);
    lo += a * a;
    hi += b * b;
  }
  float s = lane_sum(lo, hi);
  for (; i < n; ++i) s += v[i] * v[i];
  return s;
}

// A float at `p`, which need not be aligned.
float load_float(const unsigned char* p) {
  float v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The cosine similarity of the query (with its precomputed norm) and the n
// floats at `row` (in the host's layout, any alignment); 0 when either vector
// is all zeros.
float cosine(const float* q, float query_norm, const unsigned char* row, std::size_t n) {
  Quad dot_lo{}, dot_hi{}, sq_lo{}, sq_hi{};
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    const Quad q0 = load_quad(q + i), q1 = load_quad(q + i + 4);
    Quad r0, r1;
    std::memcpy(&r0, row + 4 * i, sizeof r0);
    std::memcpy(&r1, row + 4 * (i + 4), sizeof r1);
    dot_lo += q0 * r0;
    dot_hi += q1 * r1;
    sq_lo += r0 * r0;
    sq_hi += r1 * r1;
  }
  float d = lane_sum(dot_lo, dot_hi), s = lane_sum(sq_lo, sq_hi);
  for (; i < n; ++i) {
    const float r = load_float(row + 4 * i);
    d += q[i] * r;
    s += r * r;
  }
  if (query_norm == 0.0f || s == 0.0f) return 0.0f;
  return d / (query_norm * std::sqrt(s));
}

int compare_keys(const OrderKey& a, const OrderKey& b, const std::string& arena) {
  if (a.type_rank != b.type_rank) return a.type_rank < b.type_rank ? -1 : 1;
  if (a.type_rank == 1) return a.number < b.number ? -1 : (b.number < a.number ? 1 : 0);
  if (a.type_rank >= 2) {
    const int c = std::memcmp(arena.data() + a.text_at, arena.data() + b.text_at, std::min(a.text_len, b.text_len));
    if (c != 0) return c;
    return a.text_len < b.text_len ? -1 : (a.text_len > b.text_len ? 1 : 0);
  }
  return 0;
}

}  // namespace

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::expected<std::vector<SearchResult>, std::string> VectorStore::search(util::sqlite::Connection& db,
                                                                          const Vector& query, std::size_t top_k) {
  logger::info(fmt::format("[VectorStore] 开始搜索相似向量, top_k={}", top_k));
  // Results come in created_at order; the table has no index on it, and
  // sorting every BLOB would cost more than the search. The rows are read in
  // storage order and put into created_at order afterwards (equal times keep
  // storage order), which gives the same results and log lines.
  // Through a memory map SQLite hands the BLOBs out without copying every
  // page into its cache first (several times faster on a large table). A
  // connection that maps already keeps its own setting.
  if (auto m = db.query_int64("PRAGMA mmap_size"); m && *m && **m == 0) (void)db.exec("PRAGMA mmap_size = 536870912");
  auto st = db.prepare("SELECT ticket_record_id, chunk_text, embedding, created_at\nFROM ticket_embeddings");
  if (!st) return std::unexpected("Failed to prepare search query: " + st.error());
  sqlite3_stmt* raw = st->raw();

  const float query_norm = std::sqrt(squares_of(query.data(), query.size()));
  const std::size_t dim = query.size();
  // Only for hosts whose float layout differs from the stored one.
  std::vector<float> decoded;

  std::string arena;
  std::vector<Row> rows;
  // The first failing row in created_at order decides the error.
  std::optional<std::pair<OrderKey, std::string>> failure;
  for (bool first = true;; first = false) {
    const int rc = sqlite3_step(raw);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      return std::unexpected(std::string(first ? "Failed to execute search query: " : "Failed to read row: ") +
                             sqlite3_errmsg(db.raw()));
    }
    for (int col = 0; col < 3; ++col) {
      const int want = col == 2 ? SQLITE_BLOB : SQLITE_TEXT;
      const int got = sqlite3_column_type(raw, col);
      if (got != want) {
        return std::unexpected(fmt::format("Failed to read row: Invalid column type {} at index: {}, name: {}",
                                           type_name(got), col, sqlite3_column_name(raw, col)));
      }
    }
    Row row{};
    const auto append = [&](int col, std::size_t& at, std::size_t& len) {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(raw, col));
      len = static_cast<std::size_t>(sqlite3_column_bytes(raw, col));
      at = arena.size();
      arena.append(p, len);
    };
    append(0, row.id_at, row.id_len);
    append(1, row.text_at, row.text_len);
    switch (sqlite3_column_type(raw, 3)) {
      case SQLITE_NULL: row.created.type_rank = 0; break;
      case SQLITE_INTEGER:
      case SQLITE_FLOAT:
        row.created.type_rank = 1;
        row.created.number = sqlite3_column_double(raw, 3);
        break;
      default:
        row.created.type_rank = sqlite3_column_type(raw, 3) == SQLITE_TEXT ? 2 : 3;
        append(3, row.created.text_at, row.created.text_len);
    }
    const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(raw, 2));
    const auto bytes = static_cast<std::size_t>(sqlite3_column_bytes(raw, 2));
    std::optional<std::string> bad;
    if (bytes % 4 != 0) {
      bad = "Invalid embedding blob length: not divisible by 4";
    } else if (bytes / 4 != query.size()) {
      bad = fmt::format("Embedding dimension mismatch: {} vs {}", query.size(), bytes / 4);
    }
    if (bad) {
      if (!failure || compare_keys(row.created, failure->first, arena) < 0) failure.emplace(row.created, *bad);
      continue;
    }
    if (failure) continue;  // the search fails anyway; only the first failure matters
    // The similarity is read straight from the BLOB SQLite hands out (the
    // loads do not need alignment): the scan is bound by reading the vectors
    // from memory, and a copy first would read and write each of them again.
    const unsigned char* vec = blob;
    if constexpr (std::endian::native == std::endian::big) {
      decoded.clear();
      decode_embedding_blob(std::string_view(reinterpret_cast<const char*>(blob), bytes), decoded);
      vec = reinterpret_cast<const unsigned char*>(decoded.data());
    }
    row.similarity = cosine(query.data(), query_norm, vec, dim);
    rows.push_back(row);
  }
  if (failure) return std::unexpected(failure->second);

  // Scan order: created_at, then storage order.
  std::vector<std::size_t> order(rows.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  const auto earlier = [&](std::size_t a, std::size_t b) {
    return compare_keys(rows[a].created, rows[b].created, arena) < 0;
  };
  // Rows are usually stored in the order they were made: then storage order
  // is already the order, and the sort would only confirm it.
  if (!std::is_sorted(order.begin(), order.end(), earlier)) std::stable_sort(order.begin(), order.end(), earlier);
  const auto text_of = [&](std::size_t at, std::size_t len) { return std::string_view(arena.data() + at, len); };
  // The per-row lines cost a format each: only when a logger is installed.
  const bool logging = static_cast<bool>(logger::lock_logger());
  if (logging) {
    for (std::size_t n = 0; n < order.size(); ++n) {
      const Row& r = rows[order[n]];
      if (n < 5 || r.similarity > 0.5f) {
        logger::info(fmt::format("[VectorStore] 票据: {}, 相似度: {:.4f}, 文本前50字: {}", text_of(r.id_at, r.id_len),
                                 r.similarity, utf8_prefix(text_of(r.text_at, r.text_len), 50)));
      }
    }
  }
  logger::info(fmt::format("[VectorStore] 总共检索到 {} 条embedding记录", rows.size()));

  // Best first; equal similarities keep scan order. NaN sorts last.
  const auto better = [&](std::size_t a, std::size_t b) {
    const float x = rows[a].similarity, y = rows[b].similarity;
    const bool xn = std::isnan(x), yn = std::isnan(y);
    if (xn || yn) return !xn && yn;
    return x > y;
  };
  const std::size_t keep = std::min(top_k, order.size());
  if (keep < order.size()) {
    // Rank by (similarity, scan position) so a partial sort is still stable.
    std::vector<std::size_t> pos(rows.size());
    for (std::size_t n = 0; n < order.size(); ++n) pos[order[n]] = n;
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep), order.end(),
                      [&](std::size_t a, std::size_t b) {
                        if (better(a, b)) return true;
                        if (better(b, a)) return false;
                        return pos[a] < pos[b];
                      });
  } else {
    std::stable_sort(order.begin(), order.end(), better);
  }
  order.resize(keep);

  std::vector<SearchResult> results;
  results.reserve(keep);
  for (std::size_t i : order) {
    const Row& r = rows[i];
    results.push_back({std::string(text_of(r.id_at, r.id_len)), std::string(text_of(r.text_at, r.text_len)),
                       r.similarity});
  }
  logger::info(fmt::format("[VectorStore] 返回前 {} 条结果", results.size()));
  if (logging) {
    for (std::size_t i = 0; i < results.size(); ++i) {
      logger::info(fmt::format("[VectorStore] 结果[{}]: ticket_id={}, similarity={:.4f}, text={}", i,
                               results[i].ticket_record_id, results[i].similarity,
                               utf8_prefix(results[i].chunk_text, 100)));
    }
  }
  return results;
}

std::expected<std::int64_t, std::string> VectorStore::delete_embeddings_of_deleted_tickets(
    util::sqlite::Connection& db) {
  auto done = db.execute(
      "DELETE FROM ticket_embeddings WHERE ticket_record_id IN (SELECT ticket_record_id FROM archive_tickets WHERE "
      "deleted_at IS NOT NULL)");
  if (!done) return std::unexpected(done.error());
  const std::int64_t n = db.changes();
  logger::info(fmt::format("[VectorStore] 清理了 {} 条无效 embedding 记录", n));
  return n;
}

}  // namespace kvr::ai::embedding
