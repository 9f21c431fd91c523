// The page's files compiled into the program and the rule by which the shell
// answers the web view's requests for them.
#pragma once

#include "shell/asset_hash.h"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace kvr::shell {

// One file of the page's build output: its "/"-rooted path and the whole file
// as one raw brotli stream.
struct EmbeddedAsset {
  std::string_view key;
  std::span<const unsigned char> brotli;
};

// A constant perfect-hash table: `find` hashes the path, picks one candidate
// and compares its key in full; nullptr when the path is not a key.
struct PageAssetTable {
  const EmbeddedAsset* (*find)(std::string_view path);
  std::span<const EmbeddedAsset> entries;
};

// The table generated from web/ at build time.
extern const PageAssetTable EMBEDDED_ASSETS;


// A decompressed answer to one request.
struct ServedAsset {
  std::string key;           // the table entry that answered
  std::string content_type;  // from the key's extension
  std::string body;          // decompressed bytes, freshly made per request
};

// Answers a request path from the table: one trailing "/" dropped,
// percent-escapes decoded, the leading "/" dropped; then the path, path +
// ".html", path + "/index.html", "index.html", first hit wins. Fails with
// "asset not found: <path>" when even the entry document is missing.
std::expected<ServedAsset, std::string> serve_asset(const PageAssetTable& table,
                                                   std::string_view request_path);

// Decompresses one raw brotli stream in full.
std::expected<std::string, std::string> brotli_decompress(std::span<const unsigned char> data);

// Content type for a file name, by extension.
std::string_view content_type_for(std::string_view name);

}  // namespace kvr::shell
