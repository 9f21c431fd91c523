// Checkpoints of kvr.db's write-ahead log, taken off the writer's path.
//
// SQLite's automatic checkpoint runs inside the COMMIT that makes the log
// reach 1,000 pages, so that one save pays for copying the log back and for
// both syncs of the file. With this hook the same commit only asks a
// background thread to checkpoint on a connection of its own, which never
// waits for a lock: when a reader or writer is in the way it gives up and
// tries again a little later. Each round copies the log back (passively, then
// holding off writers only for the frames committed meanwhile), so the next
// write starts the log over and cuts its file to kLogFileLimit; a file grown
// past that limit is cut at once. A writer that commits faster than a round
// syncs waits, once its log is long, for the round to end and copies back
// the few frames it added since, so the log still starts over. What a crash
// or a power loss can take is unchanged; writers and readers go on while a
// round runs, as WAL mode allows.
#pragma once

#include "util/poison_mutex.h"
#include "util/sqlite.h"

#include <memory>
#include <string>

namespace kvr::db {

// Log pages after which a commit asks for a checkpoint (SQLite's default),
// and again after each as many more: a writer that keeps committing while
// one runs would otherwise have a checkpoint asked for after every commit,
// each with its two syncs.
inline constexpr int kCheckpointPages = 1000;

// The program's shared connection, behind the lock every use of it holds.
using SharedConnection = util::PoisonableMutex<util::sqlite::Connection>;

// Replaces the connection's automatic checkpoint with the background one.
// Only for connections to a database file in WAL mode.
void checkpoint_in_background(util::sqlite::Connection& conn);

// Names the program's shared connection to the file `conn` holds open (the
// latest one named for a file counts; it may go away at any time). The parts
// of a round that take SQLite's write lock run only while they hold its
// lock, taken without waiting: a transaction of that connection that reads
// before it writes would otherwise meet the write lock held and fail at
// once, without waiting. Without a named connection a round only copies the
// log back passively.
void checkpoint_beside(const std::shared_ptr<SharedConnection>& conn);

// For the end of a program, before it closes its connections: lets a round
// that is running end, and starts none after it (later commits ask for
// none), so that no connection of a round is still open when the program's
// last connection closes and SQLite copies the log back and removes it.
void finish_background_checkpoints();

namespace testing {
// Waits until no checkpoint is asked for, running or to be tried again; for
// tests (a reader kept open on an old snapshot makes it wait).
void wait_for_background_checkpoints();
// Checkpoint rounds finished so far in this process; for tests.
long background_checkpoint_count();
// Rounds tried so far, given up ones included; for tests.
long background_checkpoint_tries();
// Writers waiting for a round to end before they copy back the rest; for tests.
int writers_waiting_for_checkpoint();
}  // namespace testing

}  // namespace kvr::db
