// What a RAR's main archive header says about the whole archive, read from
// the file before libarchive reads it: libarchive neither reports a volume
// of a multivolume set (it ends the entry cut off in it as if it were
// whole) nor whether it decodes skipped entries to reach the next.
#pragma once

#include <optional>

namespace kvr::attachment_downloader {

struct RarArchiveFlags {
  bool volume = false;  // one volume of a multivolume set
  bool solid = false;   // entries are decoded in order: passing over one decodes it
};

// The flags of the RAR 4 or RAR 5 archive open as `fd`, whose signature
// starts the file; nullopt for anything else (a self-extracting stub
// first, damage), which libarchive then judges alone.
std::optional<RarArchiveFlags> read_rar_archive_flags(int fd);

}  // namespace kvr::attachment_downloader
