// Masking of secrets in log lines: the value after a secret-looking key
// ("password", "passwd", "pwd", "secret", "token", "apikey", "api_key",
// "api-key", "authorization", "cookie", "密码", "口令", "令牌", "密钥",
// "授权码") followed by ":" / "=" / "：", and the word after "Bearer " or
// "Basic ", become "***". Keys are matched ASCII-case-insensitively at word
// boundaries ("access_token" counts, "max_tokens" does not).
#pragma once

#include <string>
#include <string_view>

namespace kvr::logger {

// `text` with every secret value masked; unchanged when there is none.
std::string redact_secrets(std::string_view text);

}  // namespace kvr::logger
