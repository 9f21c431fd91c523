// Whole-file JSON stores in the data directory (servers.json, tickets.json):
// one process-wide lock per file, reads that tell "absent" from "unreadable",
// and saves that replace the file atomically (temp file beside it, fsync,
// rename), so a failing save leaves the old content in place. A store file
// that is the user's own link to their own regular file in a folder nobody
// else can change is read and replaced where the link leads (the link stays);
// another user's file or link, a link to anything else or into a folder
// others can change, is neither read nor replaced (lib/private_files.h's
// resolve_private_file gives the text).
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kvr::lib {

// The lock of the store file at `path` (the same object for the same path
// text for the whole process). Hold it around a load-change-save sequence.
std::mutex& store_file_mutex(const std::filesystem::path& path);

// The file's text; nullopt when its metadata cannot be read (absent). The
// error is the system's text: unreadable (a directory, refused) or not UTF-8.
std::expected<std::optional<std::string>, std::string> read_store_text(const std::filesystem::path& path);

// Replaces the file's content with `text` atomically (mode 0600). The error is
// the system's text; on failure the old file is untouched.
std::expected<void, std::string> write_store_text(const std::filesystem::path& path, std::string_view text);
// The same with the text made piece by piece (lib/private_files.h's
// write_private_file_in_pieces): a long list never exists as one string.
std::expected<void, std::string> write_store_pieces(const std::filesystem::path& path,
                                                    const std::function<bool(std::string&)>& next);

}  // namespace kvr::lib
