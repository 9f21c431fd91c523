// Matching requested URLs and paths against the access list's scope
// patterns. Both matchers refuse what they cannot judge safely.
#pragma once

#include "shell/context.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kvr::shell {

// True when `url` is admitted by the URL pattern. Patterns: "scheme:*" (any
// URL of the scheme), "scheme://*" (any host), "scheme://host[:port]/**"
// (every path on that host and port; a missing port is the scheme's default),
// or an exact "scheme://host[:port]/path". Scheme and host compare without
// letter case; a URL with user info, a host that is not plain DNS/IP text,
// or a URL that does not parse is never admitted.
bool url_matches(std::string_view pattern, std::string_view url);

// True when some allow entry ({"url": ...}) admits the URL and no deny entry does.
bool scope_admits_url(const AccessScope& scope, std::string_view url);

// Resolves a requested path for a scope check: it must be absolute and have
// no ".." component; symbolic links of its existing part are resolved, so the
// answer is where the path really leads.
std::expected<std::filesystem::path, std::string> resolve_request_path(std::string_view path);

// True when the resolved path is admitted by the path pattern: "X" (X
// itself), "X/*" (entries directly in X) or "X/**" (anything below X). "$HOME"
// at the start stands for `home`; the pattern's folder is resolved the same
// way as the path. Letter case counts.
bool path_matches(std::string_view pattern, const std::filesystem::path& resolved,
                  const std::filesystem::path& home);

// Resolves the path and checks it against the scope's path entries; answers
// the resolved path, or the refusal text.
std::expected<std::filesystem::path, std::string> scope_admits_path(const AccessScope& scope,
                                                                    std::string_view path,
                                                                    const std::filesystem::path& home);

// The host of a URL in lower case, as the matchers see it; nullopt when the
// URL does not parse or carries user info.
std::optional<std::string> url_host(std::string_view url);

// ASCII lower case.
std::string ascii_lower(std::string_view s);

// The user's home directory ($HOME, else the password database).
std::filesystem::path home_directory();

}  // namespace kvr::shell
