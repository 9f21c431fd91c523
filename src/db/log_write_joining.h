// Fewer system calls for kvr.db's write-ahead log.
//
// SQLite writes a transaction's log frames one write at a time: each frame's
// 24-byte header, then its page. A save commits about ten frames, and on this
// program's machines each write is a system call that costs more than copying
// the page. kvr.db's connections open their files through the VFS named here:
// the default VFS, except that a log file holds its writes back, as long as
// each starts where the last one ended, and writes them out as one write
// together with the page of the transaction's commit frame. So a failed write
// still fails the commit that it belongs to.
//
// Any other call on the log file (a read, a sync, a size, a lock, a truncate,
// a write elsewhere, the close), and any call on the database file's shared
// memory or locks, writes the held bytes out first. Other connections see new
// frames only after the commit that publishes them, and the commit frame's
// page is written before that, so no connection can read bytes still held.
#pragma once

namespace kvr::db {

// The VFS name to open kvr.db with, registered on the first call (not as the
// default). nullptr when it could not be registered: callers then open with
// the default VFS, which is correct, only slower.
const char* joined_log_writes_vfs();

}  // namespace kvr::db
