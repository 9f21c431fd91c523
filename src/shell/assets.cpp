/*
 * Turns a request path into a decompressed page file with its content type. serve_asset normalises
 * the path, probes the table with a few candidate keys, and passes the first hit through
 * brotli_decompress and content_type_for. Nothing is cached, so each hit is decompressed anew.
 */
#include "shell/assets.h"

#include "shell/http_request.h"
#include "util/codec.h"

#include <brotli/decode.h>

#include <array>

namespace kvr::shell {

std::expected<std::string, std::string> brotli_decompress(std::span<const unsigned char> data) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (st == nullptr) return std::unexpected("brotli decoder unavailable");
  std::string out;
  std::size_t avail_in = data.size();
  const std::uint8_t* next_in = data.data();
  std::array<std::uint8_t, 64 * 1024> buf{};
  BrotliDecoderResult r;
  do {
    std::size_t avail_out = buf.size();
    std::uint8_t* next_out = buf.data();
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(st);
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::unexpected("corrupt brotli stream");
  return out;
}

std::string_view content_type_for(std::string_view name) {
  auto dot = name.rfind('.');
  auto slash = name.rfind('/');
  // A dot before the last slash belongs to a directory: in "/v1.2/readme" the dot is at 3 and the
  // slash at 5, so there is no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  const std::string_view ext = name.substr(dot + 1);
  struct Type {
    std::string_view ext, type;
  };
  static constexpr Type kTypes[] = {
      {"html", "text/html; charset=utf-8"},    {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"}, {"css", "text/css; charset=utf-8"},
      {"png", "image/png"},                    {"svg", "image/svg+xml"},
      {"json", "application/json"},            {"ico", "image/x-icon"},
      {"woff2", "font/woff2"},                 {"txt", "text/plain; charset=utf-8"},
  };
  for (const auto& t : kTypes) {
    if (t.ext == ext) return t.type;
  }
  return "application/octet-stream";
}

std::expected<ServedAsset, std::string> serve_asset(const PageAssetTable& table,
                                                   std::string_view request_path) {
  std::string_view p = request_path;
  // Dropped before decoding, so an escaped slash at the end (%2F) stays part of the path.
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  std::string path = util::percent_decode(p);
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";

  // For "/docs/" the path is now "docs", giving "/docs", "/docs.html", "/docs/index.html", then
  // the entry document, which also answers unknown paths.
  const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                    "/index.html"};
  for (const auto& key : candidates) {
    const EmbeddedAsset* e = table.find(key);
    if (e == nullptr) continue;
    auto body = brotli_decompress(e->brotli);
    // A hit that fails to decompress ends the search; later candidates are not tried.
    if (!body) return std::unexpected(body.error());
    // The type follows the key that answered, not the request: "/docs" served from "/docs.html" is
    // sent as HTML.
    return ServedAsset{std::string(e->key), std::string(content_type_for(e->key)), std::move(*body)};
  }
  return std::unexpected("asset not found: " + path);
}

}  // namespace kvr::shell
