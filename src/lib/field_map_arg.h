// A command argument that is a JSON object of text values (field name ->
// text), as the duplicate check's `checkFields` and the content edit's
// `fieldUpdates` pass them.
#pragma once

#include "lib/args.h"

#include <expected>
#include <map>
#include <string>
#include <string_view>

namespace kvr::lib {

using FieldMap = std::map<std::string, std::string>;

// The object under `key`; a missing key, a value that is not an object or a
// member that is not a string fails with the argument error text.
std::expected<FieldMap, std::string> required_field_map(const Args& args, std::string_view key);

}  // namespace kvr::lib
