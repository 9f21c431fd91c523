#include "archive_record_service/store_operation.h"

#include "logger/logger.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <array>
#include <stdexcept>

namespace kvr::archive_record_service {

std::unexpected<std::string> plain_failure(std::string_view text) {
  return std::unexpected("Invalid parameter name: " + std::string(text));
}

std::string new_record_id() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    char buf[256] = "unknown error";
    if (unsigned long e = ERR_get_error()) ERR_error_string_n(e, buf, sizeof buf);
    throw std::runtime_error(std::string("could not retrieve random bytes for uuid: ") + buf);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0f]);
  }
  return out;
}

namespace detail {

void warn_poisoned_lock() { logger::warn("[数据库] 连接锁被污染，尝试恢复..."); }

StoreResult<void> begin_deferred(Connection& conn) { return conn.exec("BEGIN DEFERRED"); }

void rollback_if_open(Connection& conn) {
  if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
}

StoreResult<void> commit_or_rollback(Connection& conn) {
  auto committed = conn.exec("COMMIT");
  rollback_if_open(conn);
  return committed;
}

}  // namespace detail
}  // namespace kvr::archive_record_service
