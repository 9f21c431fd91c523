#include "attachment_downloader/decoder_memory.h"

#include "attachment_downloader/archive_bytes.h"

#include <fmt/format.h>
#include <lzma.h>

#include <algorithm>
#include <utility>

namespace kvr::attachment_downloader {
namespace {

// Runs `s` (a decoder set up with the memory limit) over the input that
// `more` hands out, an empty piece at the end, until it has produced more
// than `output_bound` bytes, ends or fails; the memory it asked for when
// that was over the limit, else nullopt (the real decoder reports damage).
// `produced`, when given, gets the number of bytes it decoded.
template <class More>
std::optional<std::uint64_t> decoder_memory_over(lzma_stream& s, More&& more, std::uint64_t output_bound,
                                                 std::uint64_t* produced = nullptr) {
  unsigned char out[16384];
  std::string piece;
  lzma_action action = LZMA_RUN;
  lzma_ret rc = LZMA_OK;
  while (rc == LZMA_OK && s.total_out <= output_bound) {
    if (s.avail_in == 0 && action == LZMA_RUN) {
      piece = more();
      if (piece.empty()) action = LZMA_FINISH;
      s.next_in = reinterpret_cast<const std::uint8_t*>(piece.data());
      s.avail_in = piece.size();
    }
    s.next_out = out;
    s.avail_out = sizeof out;
    rc = lzma_code(&s, action);
  }
  std::optional<std::uint64_t> over;
  if (rc == LZMA_MEMLIMIT_ERROR) over = lzma_memusage(&s);
  if (produced) *produced = s.total_out;
  lzma_end(&s);
  return over;
}

// The same for an LZMA stream whose header is `header` (.lzma form) or an
// XZ stream starting with `header`: headers come before any data.
std::optional<std::uint64_t> lzma_memory_over(std::string_view header, bool xz, std::uint64_t limit) {
  lzma_stream s = LZMA_STREAM_INIT;
  if ((xz ? lzma_stream_decoder(&s, limit, 0) : lzma_alone_decoder(&s, limit)) != LZMA_OK) return std::nullopt;
  bool given = false;
  return decoder_memory_over(
      s, [&] { return std::exchange(given, true) ? std::string() : std::string(header); }, 0);
}

// Each block of XZ data declares its own dictionary, so the data at `at` is
// decoded (output dropped) through its blocks, and with LZMA_CONCATENATED in
// `flags` through every stream after it, until `output_bound` bytes are out.
std::optional<std::uint64_t> xz_memory_over_at(int fd, std::uint64_t at, std::uint32_t flags, std::uint64_t limit,
                                               std::uint64_t output_bound, std::uint64_t* produced = nullptr) {
  lzma_stream s = LZMA_STREAM_INIT;
  if (lzma_stream_decoder(&s, limit, flags) != LZMA_OK) return std::nullopt;
  return decoder_memory_over(
      s,
      [&] {
        std::string piece = read_at(fd, at, 64 * 1024);
        at += piece.size();
        return piece;
      },
      output_bound, produced);
}

}  // namespace

std::optional<std::uint64_t> xz_file_memory_over(int fd, const UnpackLimits& limits) {
  return xz_memory_over_at(fd, 0, LZMA_CONCATENATED, limits.max_decoder_memory,
                           std::min(limits.max_file_bytes, limits.max_total_bytes) + kDecodeAhead);
}

std::string memory_text(std::uint64_t needed, std::uint64_t limit) {
  return fmt::format("解压所需内存超过上限（需要 {} 字节，上限 {} 字节）", needed, limit);
}

std::expected<void, std::string> check_zip_decoder_memory(int fd, const std::vector<ZipRecord>& records,
                                                          const UnpackLimits& limits) {
  const std::uint64_t limit = limits.max_decoder_memory;
  std::uint64_t budget = limits.max_total_bytes + kDecodeAhead;
  for (const ZipRecord& r : records) {
    if (r.local_header.empty()) continue;
    const std::uint16_t methods[] = {local_field(r, 8), r.central_method};
    for (std::size_t i = 0; i < 2; ++i) {
      const std::uint16_t method = methods[i];
      if ((method != 14 && method != 95) || (i == 1 && method == methods[0])) continue;
      const std::uint64_t data = data_offset(r);
      std::optional<std::uint64_t> over;
      if (method == 95) {
        std::uint64_t produced = 0;
        over = xz_memory_over_at(fd, data, 0, limit, std::min(limits.max_file_bytes + kDecodeAhead, budget), &produced);
        budget -= std::min(budget, produced);
      } else {
        // ZIP's LZMA form: version (2 bytes), properties size (2), properties (5);
        // as a .lzma header the properties are followed by an unknown size.
        std::string props = read_at(fd, data, 9);
        if (props.size() == 9) over = lzma_memory_over(props.substr(4) + std::string(8, '\xff'), false, limit);
      }
      if (over) return std::unexpected("读取ZIP条目失败: " + memory_text(*over, limit));
    }
  }
  return {};
}

}  // namespace kvr::attachment_downloader
