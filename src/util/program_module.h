// Modules beside the running program (lib<name>.so in the program's folder),
// loaded at run time so that a start which never needs their libraries does
// not pay the loader for them.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kvr::util {

// Where `file_name` is looked for: the running program's folder.
std::filesystem::path program_module_path(std::string_view file_name);

// Loads `file_name` from the running program's folder (once; never unloaded)
// and returns what its entry point `entry` (a C function without arguments)
// gives; a null value when the module has no such entry. The error is the
// loader's own message.
std::expected<const void*, std::string> load_program_module(std::string_view file_name, const char* entry);

}  // namespace kvr::util
