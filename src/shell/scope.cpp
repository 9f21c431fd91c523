/*
 * Decides whether a URL or a path falls under the patterns of an access scope. URLs are split by
 * curl into scheme, host, port and path and compared part by part; paths are resolved through
 * symbolic links first, and so are the folders in the patterns. For both, one allow entry must
 * match and no deny entry may. Whatever cannot be parsed or resolved matches no pattern, and
 * scope_admits_path hands back the resolved path so that callers use what was checked.
 */
#include "shell/scope.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace kvr::shell {

namespace {

// A letter first, then letters, digits, "+", "-" or ".": "web+x" passes, "1x" does not.
bool valid_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '+' || c == '-' || c == '.';
  });
}

// Percent signs, spaces and non-ASCII letters are refused, so a host is compared only in a form
// where equal text means equal host.
bool plain_host(std::string_view h) {
  if (h.empty()) return false;
  if (h.front() == '[') return h.back() == ']';  // IPv6 literal, as curl gives it
  return std::all_of(h.begin(), h.end(), [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '.'; });
}

struct UrlParts {
  std::string scheme, host, path;
  long port = 0;
};

// Other schemes give 0, so two URLs of such a scheme that name no port still compare equal.
int default_port(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return 0;
}

std::optional<UrlParts> parse_hierarchical(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u) return std::nullopt;
  const std::string text(url);
  // The flag lets curl split URLs of schemes it cannot transfer itself; whether a scheme is wanted
  // is for the pattern to say.
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  auto get = [&](CURLUPart part, unsigned flags) -> std::optional<std::string> {
    char* v = nullptr;
    if (curl_url_get(u.get(), part, &v, flags) != CURLUE_OK || v == nullptr) return std::nullopt;
    // curl allocates the part, so it is copied and then released with curl_free.
    std::string s(v);
    curl_free(v);
    return s;
  };
  if (get(CURLUPART_USER, 0) || get(CURLUPART_PASSWORD, 0) || get(CURLUPART_OPTIONS, 0)) return std::nullopt;
  UrlParts p;
  auto scheme = get(CURLUPART_SCHEME, 0);
  auto host = get(CURLUPART_HOST, 0);
  if (!scheme || !host) return std::nullopt;
  p.scheme = ascii_lower(*scheme);
  p.host = ascii_lower(*host);
  if (!plain_host(p.host)) return std::nullopt;
  auto port = get(CURLUPART_PORT, 0);
  // curl reports no port when the URL names none, so https without one becomes 443 and equals a
  // URL that spells out :443.
  p.port = port ? std::strtol(port->c_str(), nullptr, 10) : default_port(p.scheme);
  p.path = get(CURLUPART_PATH, 0).value_or("/");
  return p;
}

}  // namespace

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, hence the unsigned char parameter.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::optional<std::string> url_host(std::string_view url) {
  auto parts = parse_hierarchical(url);
  if (!parts) return std::nullopt;
  return parts->host;
}

bool url_matches(std::string_view pattern, std::string_view url) {
  const auto colon = pattern.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string p_scheme = ascii_lower(pattern.substr(0, colon));
  std::string_view p_rest = pattern.substr(colon + 1);

  const auto u_colon = url.find(':');
  if (u_colon == std::string_view::npos || !valid_scheme(url.substr(0, u_colon))) return false;
  if (ascii_lower(url.substr(0, u_colon)) != p_scheme) return false;

  if (p_rest == "*") {
    // Any URL of the scheme; hierarchical ones must still parse cleanly.
    if (url.substr(u_colon + 1).starts_with("//")) return parse_hierarchical(url).has_value();
    // URLs such as mailto: have no authority part to check, so the scheme alone decides.
    return true;
  }
  if (!p_rest.starts_with("//")) return false;
  auto parts = parse_hierarchical(url);
  if (!parts) return false;
  p_rest.remove_prefix(2);
  if (p_rest == "*") return true;

  const auto slash = p_rest.find('/');
  std::string_view authority = p_rest.substr(0, slash);
  // A pattern without a path stands for "/" alone, not for the whole host.
  std::string_view p_path = slash == std::string_view::npos ? std::string_view("/") : p_rest.substr(slash);
  long p_port = default_port(p_scheme);
  // The text after the last colon is the port, so "host:8443" splits into "host" and 8443. Colons
  // inside a bracketed IPv6 address are no port marks, so such an authority is not split.
  if (auto pc = authority.rfind(':'); pc != std::string_view::npos && authority.find(']') == std::string_view::npos) {
    p_port = std::strtol(std::string(authority.substr(pc + 1)).c_str(), nullptr, 10);
    authority = authority.substr(0, pc);
  }
  if (ascii_lower(authority) != parts->host || p_port != parts->port) return false;

  if (p_path.ends_with("/**")) {
    std::string_view base = p_path.substr(0, p_path.size() - 2);  // keeps the "/"
    return parts->path.starts_with(base) || parts->path + "/" == base;
  }
  // A single trailing star is a bare text prefix: "/a*" matches "/ab" and also "/a/b".
  if (p_path.ends_with("*")) return parts->path.starts_with(p_path.substr(0, p_path.size() - 1));
  return parts->path == p_path;
}

bool scope_admits_url(const AccessScope& scope, std::string_view url) {
  auto any = [&](const std::vector<nlohmann::json>& entries) {
    return std::any_of(entries.begin(), entries.end(), [&](const nlohmann::json& e) {
      return e.is_object() && e.contains("url") && e["url"].is_string() &&
             url_matches(e["url"].get_ref<const std::string&>(), url);
    });
  };
  // A deny entry outweighs any allow entry, and an empty allow list admits nothing.
  return any(scope.allow) && !any(scope.deny);
}

std::filesystem::path home_directory() {
  // A relative or empty HOME is passed over, since patterns built on it must give absolute paths.
  if (const char* h = std::getenv("HOME"); h != nullptr && *h == '/') return h;
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return "/";
}

std::expected<std::filesystem::path, std::string> resolve_request_path(std::string_view path) {
  std::filesystem::path p{std::string(path)};
  if (path.empty() || !p.is_absolute()) return std::unexpected(fmt::format("路径必须是绝对路径: {}", path));
  // System calls stop at a NUL, so the path used would be shorter than the path checked.
  if (path.find('\0') != std::string_view::npos) return std::unexpected("路径含有非法字符");
  // Whole components are compared, so a name such as "a..b" is still accepted.
  for (const auto& part : p) {
    if (part == "..") return std::unexpected(fmt::format("路径不能包含 \"..\": {}", path));
  }
  std::error_code ec;
  // The weak form accepts a path whose last parts do not exist yet, so a file about to be created
  // can be judged too.
  auto resolved = std::filesystem::weakly_canonical(p, ec);
  if (ec) return std::unexpected(fmt::format("无法解析路径 {}: {}", path, ec.message()));
  return resolved;
}

bool path_matches(std::string_view pattern, const std::filesystem::path& resolved,
                  const std::filesystem::path& home) {
  std::string pat(pattern);
  if (pat.starts_with("$HOME")) {
    const std::string rest = pat.substr(5);
    // "$HOME" must end there or be followed by a slash: "$HOMEX/a" matches nothing, while
    // "$HOME/a" with home /home/u becomes /home/u/a.
    if (!rest.empty() && rest[0] != '/') return false;
    pat = home.string() + rest;
  } else if (pat.starts_with("$")) {
    return false;  // other variables are not granted to the page
  }
  enum class Kind { Exact, Children, Below } kind = Kind::Exact;
  if (pat.ends_with("/**")) {
    kind = Kind::Below;
    pat.resize(pat.size() - 3);
  } else if (pat.ends_with("/*")) {
    kind = Kind::Children;
    pat.resize(pat.size() - 2);
  }
  if (pat.find('*') != std::string::npos) return false;
  // Without this a pattern through a linked folder would never equal a request, whose links are
  // already resolved.
  auto base = resolve_request_path(pat);
  if (!base) return false;
  const std::string b = base->string(), r = resolved.string();
  switch (kind) {
    case Kind::Exact:
      return r == b;
    case Kind::Children:
      // With base "/a", "/a/b" matches; "/a" is too short, and "/a/b/c" has a further slash after
      // the child's name.
      return r.size() > b.size() + 1 && r.starts_with(b + "/") && r.find('/', b.size() + 1) == std::string::npos;
    case Kind::Below:
      // The added slash keeps "/ab" out of "/a"; a root base already ends in one.
      return r.size() > b.size() + 1 && r.starts_with(b == "/" ? b : b + "/");
  }
  return false;
}

std::expected<std::filesystem::path, std::string> scope_admits_path(const AccessScope& scope,
                                                                    std::string_view path,
                                                                    const std::filesystem::path& home) {
  auto resolved = resolve_request_path(path);
  if (!resolved) return std::unexpected(resolved.error());
  auto any = [&](const std::vector<nlohmann::json>& entries) {
    return std::any_of(entries.begin(), entries.end(), [&](const nlohmann::json& e) {
      return e.is_object() && e.contains("path") && e["path"].is_string() &&
             path_matches(e["path"].get_ref<const std::string&>(), *resolved, home);
    });
  };
  // Both lists are tested against the resolved path, so a link inside an allowed folder that leads
  // elsewhere is judged by its target.
  if (!any(scope.allow) || any(scope.deny)) {
    return std::unexpected(fmt::format("forbidden path: {}", path));
  }
  return resolved;
}

}  // namespace kvr::shell
