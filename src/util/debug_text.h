// Texts in the debug notation that log lines and some error texts use for
// optional values: None, or Some("...") with the text quoted.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvr::util {

// The text in double quotes; '"', '\\' and control characters escaped by a
// backslash (\n, \r, \t, \0, else \u{XX}); other characters (Chinese
// included) unchanged.
std::string debug_quoted(std::string_view text);
// Appends the escape debug_quoted writes for the control character `code`:
// \n, \r, \t, \0, else \u{XX} (lower-case hex).
void append_control_escape(std::string& out, unsigned code);
// "None", or "Some(" + debug_quoted(text) + ")".
std::string debug_optional(const std::optional<std::string>& text);
// "None", or "Some([" + the quoted texts joined by ", " + "])".
std::string debug_optional_list(const std::optional<std::vector<std::string>>& list);

}  // namespace kvr::util
