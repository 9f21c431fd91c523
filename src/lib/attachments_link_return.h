// Putting back the user's own `attachments` link that an earlier start moved
// aside (to "attachments.aside-N") while the disk it leads to was away, so
// that the files saved since then in the program's local folder go to that
// disk too and the local folder is emptied.
#pragma once

#include "lib/app_handle.h"

#include <filesystem>

namespace kvr::lib {

// Whether the data folder `dir` holds an "attachments.aside-N" entry, so that
// put_attachments_link_back has something to look at. Cheap: one listing.
bool attachments_aside_present(const std::filesystem::path& dir);

// Run once per start, after the window is up (it copies files), on a worker.
// The caller holds the attachments folder (hold_attachments_folder) before
// the first command can run; this releases it when done.
//
// When `attachments` is the program's own folder and exactly one aside entry
// is the user's own link that the data folder's rule accepts now: every file
// in the local folder must be one that a ticket, a link's outcome or
// tickets.json names, the link's target must be writable, and a file of the
// same name there must hold the same bytes. Then each file is copied into the
// target (synced, read back and compared), the two entries swap names (the
// link is `attachments` again, the local folder the aside), and the aside is
// finished as below. Otherwise both stay as they are and one line in the log
// and the scan log says why.
//
// When `attachments` is the user's accepted link and an aside entry is a
// private folder of the user's each of whose files the link's target holds
// with the same bytes under the same name (what a swap leaves, also after a
// kill), the stored paths into that aside (tickets, link outcomes, archive
// runs' folders, tickets.json) are rewritten to `attachments` and the aside's
// files and folders are removed.
void put_attachments_link_back(const AppHandlePtr& app, const std::filesystem::path& dir);

}  // namespace kvr::lib
