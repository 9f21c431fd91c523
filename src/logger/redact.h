// Masking of secrets in log lines: the value after a secret-looking key
// ("password", "passwd", "pwd", "secret", "token", "apikey", "api_key",
// "api-key", "authorization", "cookie", "密码", "口令", "令牌", "密钥",
// "授权码") followed by ":" / "=" / "：", and the word after "Bearer " or
// "Basic ", become "***". Keys are matched ASCII-case-insensitively at word
// boundaries ("access_token" counts, "max_tokens" does not).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace kvr::logger {

// `text` with every secret value masked; unchanged when there is none.
std::string redact_secrets(std::string_view text);

// `text` with every occurrence of each known, non-empty secret replaced by
// "***" (a service may echo the key or token it refused); the one masking
// loop for keys the program holds itself. Scanning resumes after each mask,
// so a secret that occurs inside "***" cannot loop.
std::string mask_known_secrets(std::string text, std::initializer_list<std::string_view> secrets);

}  // namespace kvr::logger
