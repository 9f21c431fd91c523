// Mail passwords at rest: AES-256-GCM under a random per-user key kept in
// `password.key` (0600) in the 0700 data directory. The protected form is
// "kvr-protected:v1:" followed by Base64 of nonce (12 bytes), ciphertext and
// tag (16 bytes), so it is never taken for a plain password. Anyone who can
// read the user's files can read the key: this guards against a copied or
// shown servers.json, not against the user's own account.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kvr::lib {

inline constexpr std::string_view kProtectedPrefix = "kvr-protected:v1:";

// True when `value` carries the protected form's mark.
bool is_protected_password(std::string_view value);

// The protected form of `password` (an empty password stays empty). Creates
// the key file in `data_dir` on first use. Errors name the key file's fault.
std::expected<std::string, std::string> protect_password(const std::filesystem::path& data_dir,
                                                         std::string_view password);

// The password behind a protected value; a value without the mark is a plain
// password and comes back unchanged. Fails when the key is missing or the
// value does not decrypt under it (a file copied from another user).
std::expected<std::string, std::string> unprotect_password(const std::filesystem::path& data_dir,
                                                           std::string_view value);

}  // namespace kvr::lib
