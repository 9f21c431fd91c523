// The file-name rule of the batch ticket export: a generated name keeps an
// extension it already has, or takes the extension of the ticket's stored file.
#pragma once

#include <string>
#include <string_view>

namespace kvr::ticket_exporter {

// `name` unchanged when its text after the last "." is an extension (1 to 10
// bytes, all alphanumeric, not digits only); otherwise `name` + "." + the
// extension of the last component of `source_path`, when that file name has a
// "." after its first character; otherwise `name` unchanged.
std::string ensure_export_file_extension(std::string_view name, std::string_view source_path);

}  // namespace kvr::ticket_exporter
