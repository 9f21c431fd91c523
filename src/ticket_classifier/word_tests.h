#pragma once
// The substring tests the mail and file-name classifiers read their keyword
// rules with.

#include "util/substring.h"

namespace kvr::ticket_classifier {

inline constexpr auto has = util::contains;
inline constexpr auto has_any = util::contains_any;

}  // namespace kvr::ticket_classifier
