// Which URLs the page's fetch commands may reach beyond the URL scope: the
// page's cloud calls carry a bearer token, so plain http only for loopback.
#pragma once

#include <string_view>

namespace kvr::shell {

// True for http://localhost, 127.0.0.0/8 and [::1] URLs.
bool is_loopback_http(std::string_view url);

// True when the scheme allows sending the request at all: https always;
// plain http to loopback always, to other hosts only with the setting on.
bool fetch_transport_allowed(std::string_view url, bool allow_plain_http_remote);

}  // namespace kvr::shell
