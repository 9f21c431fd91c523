// Makes every text inside a JSON value valid UTF-8 (string values and object
// keys, each ill-formed sequence replaced by U+FFFD), so that dumping the
// value can never throw on text that came from OCR, mail or the database.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

namespace kvr::util::json {

void replace_invalid_utf8(nlohmann::json& value);
void replace_invalid_utf8(nlohmann::ordered_json& value);

// `s` as it is when valid, else with every ill-formed sequence replaced.
std::string valid_text(std::string_view s);

}  // namespace kvr::util::json
