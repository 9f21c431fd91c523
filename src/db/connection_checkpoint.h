// Checkpoints of kvr.db's write-ahead log, taken off the writer's path.
//
// SQLite's automatic checkpoint runs inside the COMMIT that makes the log
// reach 1,000 pages, so that one save pays for copying the log back and for
// both syncs of the file. With this hook the same commit only asks a
// background thread to run the same passive checkpoint on a connection of its
// own. The trigger (every 1,000 pages of log) and the checkpoint are those
// of the automatic one, so what a crash or a power loss can take is
// unchanged; writers and readers go on while it runs, as WAL mode allows.
#pragma once

#include "util/sqlite.h"

#include <string>

namespace kvr::db {

// Log pages after which a commit asks for a checkpoint (SQLite's default),
// and again after each as many more: a writer that keeps committing while
// one runs would otherwise have a checkpoint asked for after every commit,
// each with its two syncs.
inline constexpr int kCheckpointPages = 1000;
// Log pages after which the committing writer checkpoints itself: a writer
// that never pauses would otherwise keep the log from starting over. Each
// time costs the writer the copy of what is left and two syncs, and the next
// commit one more to start the log over; the log is at most 64 MiB.
inline constexpr int kCheckpointPagesInline = 16 * kCheckpointPages;

// Replaces the connection's automatic checkpoint with the background one.
// Only for connections to a database file in WAL mode.
void checkpoint_in_background(util::sqlite::Connection& conn);

namespace testing {
// Waits until no checkpoint is asked for or running; for tests.
void wait_for_background_checkpoints();
// Background checkpoints run so far in this process; for tests.
long background_checkpoint_count();
}  // namespace testing

}  // namespace kvr::db
