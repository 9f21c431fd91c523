#include "db/log_write_joining.h"

#include <sqlite3.h>

#include <cstddef>
#include <cstring>
#include <utility>
#include <vector>

namespace kvr::db {

namespace {

constexpr const char* kVfsName = "kvr-joined-log-writes";
// The most a log file holds back: a save's commit is about ten frames of
// 4 KiB; a larger transaction is written in pieces of this size. The unix
// VFS writes at most 128 KiB - 1 bytes at a time and reports a longer write
// as a full disk.
constexpr std::size_t kHeldMax = 120 * 1024;

sqlite3_vfs* g_real = nullptr;  // the default VFS this one wraps

struct JoinFile {
  sqlite3_file base;   // methods: ours
  sqlite3_file* real;  // the wrapped file, stored right after this record
  // A log file: the writes held back, which start at held_offset.
  std::vector<unsigned char>* held;
  sqlite3_int64 held_offset;
  // The last write held was the header of a transaction's commit frame:
  // the page written next completes the transaction.
  bool commit_page_next;
  // Where the last read of the log started: SQLite rewrites frame headers
  // it has just read back (new checksums after a page was written twice in
  // one transaction), the commit frame's among them, after the commit page.
  sqlite3_int64 last_read_offset;
  // A database file: its open log, written out before any call on the
  // database's shared memory or locks, which is how a commit is published.
  JoinFile* log;
  // A log file: the database file that refers to it.
  JoinFile* database;
};

// The wrapped file follows our record, aligned as SQLite aligns files.
constexpr int kOwnSize = static_cast<int>((sizeof(JoinFile) + 7) & ~std::size_t{7});

JoinFile* join(sqlite3_file* f) { return reinterpret_cast<JoinFile*>(f); }
sqlite3_file* real(sqlite3_file* f) { return join(f)->real; }

// Writes what the log file holds, if anything; the write's outcome.
int flush_log(JoinFile* j) {
  if (j == nullptr || j->held == nullptr || j->held->empty()) return SQLITE_OK;
  const int rc = j->real->pMethods->xWrite(j->real, j->held->data(), static_cast<int>(j->held->size()),
                                            j->held_offset);
  j->held->clear();
  return rc;
}

// Before a call on a file: a log writes what it holds; a database has its
// log do so.
int flush(sqlite3_file* f) {
  JoinFile* j = join(f);
  return flush_log(j->held != nullptr ? j : j->log);
}

int x_close(sqlite3_file* f) {
  JoinFile* j = join(f);
  const int flushed = flush(f);
  if (j->held != nullptr) {
    if (j->database != nullptr) j->database->log = nullptr;
    delete j->held;
    j->held = nullptr;
  }
  if (j->log != nullptr) j->log->database = nullptr;
  const int closed = j->real->pMethods->xClose(j->real);
  return flushed != SQLITE_OK ? flushed : closed;
}

int x_read(sqlite3_file* f, void* out, int amount, sqlite3_int64 offset) {
  JoinFile* j = join(f);
  if (j->held != nullptr) {
    if (int rc = flush_log(j); rc != SQLITE_OK) return rc;
    j->last_read_offset = offset;
  }
  return j->real->pMethods->xRead(j->real, out, amount, offset);
}

// A log frame's header: page number, then the database size in pages after
// a commit (zero in every other frame), then salts and checksums.
constexpr int kFrameHeaderSize = 24;

bool is_commit_frame_header(const void* data, int amount) {
  if (amount != kFrameHeaderSize) return false;
  const auto* b = static_cast<const unsigned char*>(data);
  return (b[4] | b[5] | b[6] | b[7]) != 0;
}

int x_write(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
  JoinFile* j = join(f);
  if (j->held == nullptr) return j->real->pMethods->xWrite(j->real, data, amount, offset);
  std::vector<unsigned char>& held = *j->held;
  const auto size = static_cast<std::size_t>(amount);
  const bool completes_commit = std::exchange(j->commit_page_next, false);
  // A rewrite of what was just read is written at once: nothing may follow
  // it that would write it out and report a failure to its transaction.
  if (offset == std::exchange(j->last_read_offset, -1)) {
    if (int rc = flush_log(j); rc != SQLITE_OK) return rc;
    return j->real->pMethods->xWrite(j->real, data, amount, offset);
  }
  if (!held.empty() &&
      (offset != j->held_offset + static_cast<sqlite3_int64>(held.size()) || held.size() + size > kHeldMax)) {
    if (int rc = flush_log(j); rc != SQLITE_OK) return rc;
  }
  if (size > kHeldMax) return j->real->pMethods->xWrite(j->real, data, amount, offset);
  if (held.empty()) j->held_offset = offset;
  const auto* bytes = static_cast<const unsigned char*>(data);
  held.insert(held.end(), bytes, bytes + size);
  // The transaction's frames go out with its last page, so that a failed
  // write fails the commit; the header of a commit frame waits for its page.
  if (completes_commit) return flush_log(j);
  j->commit_page_next = is_commit_frame_header(data, amount);
  return SQLITE_OK;
}

int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return real(f)->pMethods->xTruncate(real(f), size);
}

int x_sync(sqlite3_file* f, int flags) {
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return real(f)->pMethods->xSync(real(f), flags);
}

int x_file_size(sqlite3_file* f, sqlite3_int64* size) {
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return real(f)->pMethods->xFileSize(real(f), size);
}

int x_lock(sqlite3_file* f, int level) {
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return real(f)->pMethods->xLock(real(f), level);
}

int x_unlock(sqlite3_file* f, int level) {
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return real(f)->pMethods->xUnlock(real(f), level);
}

int x_check_reserved_lock(sqlite3_file* f, int* out) {
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return real(f)->pMethods->xCheckReservedLock(real(f), out);
}

int x_file_control(sqlite3_file* f, int op, void* arg) {
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  if (op == SQLITE_FCNTL_VFSNAME) {
    // Name the wrapper and what it wraps, as other shims do.
    const int rc = real(f)->pMethods->xFileControl(real(f), op, arg);
    if (rc == SQLITE_OK && arg) {
      char* inner = *static_cast<char**>(arg);
      *static_cast<char**>(arg) = sqlite3_mprintf("%s/%z", kVfsName, inner);
    }
    return rc;
  }
  return real(f)->pMethods->xFileControl(real(f), op, arg);
}

int x_sector_size(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }

int x_device_characteristics(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }

int x_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return real(f)->pMethods->xShmMap(real(f), region, size, extend, out);
}

int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
}

void x_shm_barrier(sqlite3_file* f) {
  (void)flush(f);
  real(f)->pMethods->xShmBarrier(real(f));
}

int x_shm_unmap(sqlite3_file* f, int delete_flag) {
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return real(f)->pMethods->xShmUnmap(real(f), delete_flag);
}

int x_fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return real(f)->pMethods->xFetch(real(f), offset, amount, out);
}

int x_unfetch(sqlite3_file* f, sqlite3_int64 offset, void* page) {
  return real(f)->pMethods->xUnfetch(real(f), offset, page);
}

// One table for each version a wrapped file can have: SQLite reads the
// version to learn which of the later methods exist.
constexpr sqlite3_io_methods methods_of_version(int version) {
  return sqlite3_io_methods{version,
                            x_close,
                            x_read,
                            x_write,
                            x_truncate,
                            x_sync,
                            x_file_size,
                            x_lock,
                            x_unlock,
                            x_check_reserved_lock,
                            x_file_control,
                            x_sector_size,
                            x_device_characteristics,
                            x_shm_map,
                            x_shm_lock,
                            x_shm_barrier,
                            x_shm_unmap,
                            x_fetch,
                            x_unfetch};
}
const sqlite3_io_methods kMethods[3] = {methods_of_version(1), methods_of_version(2), methods_of_version(3)};

bool is_ours(const sqlite3_file* f) {
  return f != nullptr && f->pMethods != nullptr && f->pMethods >= &kMethods[0] && f->pMethods <= &kMethods[2];
}

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  JoinFile* j = join(f);
  j->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(j) + kOwnSize);
  j->held = nullptr;
  j->held_offset = 0;
  j->commit_page_next = false;
  j->last_read_offset = -1;
  j->log = nullptr;
  j->database = nullptr;
  const int rc = g_real->xOpen(g_real, name, j->real, flags, out_flags);
  const sqlite3_io_methods* inner = j->real->pMethods;
  if (inner == nullptr) {
    f->pMethods = nullptr;
    return rc;
  }
  const int version = inner->iVersion < 1 ? 1 : (inner->iVersion > 3 ? 3 : inner->iVersion);
  f->pMethods = &kMethods[version - 1];
  // Writes are held back only for a log whose database file is ours: the
  // database's calls are what write the held bytes out before a commit
  // becomes visible.
  if (rc == SQLITE_OK && (flags & SQLITE_OPEN_WAL) != 0 && name != nullptr) {
    sqlite3_file* db = sqlite3_database_file_object(name);
    if (is_ours(db) && join(db)->log == nullptr) {
      j->held = new std::vector<unsigned char>();
      j->held->reserve(64 * 1024);
      j->database = join(db);
      join(db)->log = j;
    }
  }
  return rc;
}

int x_delete(sqlite3_vfs*, const char* name, int sync_dir) { return g_real->xDelete(g_real, name, sync_dir); }
int x_access(sqlite3_vfs*, const char* name, int flags, int* out) { return g_real->xAccess(g_real, name, flags, out); }
int x_full_pathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return g_real->xFullPathname(g_real, name, n, out);
}
void* x_dl_open(sqlite3_vfs*, const char* name) { return g_real->xDlOpen(g_real, name); }
void x_dl_error(sqlite3_vfs*, int n, char* out) { g_real->xDlError(g_real, n, out); }
void (*x_dl_sym(sqlite3_vfs*, void* handle, const char* symbol))(void) { return g_real->xDlSym(g_real, handle, symbol); }
void x_dl_close(sqlite3_vfs*, void* handle) { g_real->xDlClose(g_real, handle); }
int x_randomness(sqlite3_vfs*, int n, char* out) { return g_real->xRandomness(g_real, n, out); }
int x_sleep(sqlite3_vfs*, int micros) { return g_real->xSleep(g_real, micros); }
int x_current_time(sqlite3_vfs*, double* out) { return g_real->xCurrentTime(g_real, out); }
int x_get_last_error(sqlite3_vfs*, int n, char* out) { return g_real->xGetLastError(g_real, n, out); }
int x_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) { return g_real->xCurrentTimeInt64(g_real, out); }

const char* register_vfs() {
  if (sqlite3_initialize() != SQLITE_OK) return nullptr;
  sqlite3_vfs* inner = sqlite3_vfs_find(nullptr);
  // The system-call overrides are not forwarded: only a version-2 base.
  if (inner == nullptr || inner->iVersion < 2) return nullptr;
  g_real = inner;
  static sqlite3_vfs vfs{};
  vfs.iVersion = 2;
  vfs.szOsFile = kOwnSize + inner->szOsFile;
  vfs.mxPathname = inner->mxPathname;
  vfs.zName = kVfsName;
  vfs.xOpen = x_open;
  vfs.xDelete = x_delete;
  vfs.xAccess = x_access;
  vfs.xFullPathname = x_full_pathname;
  vfs.xDlOpen = x_dl_open;
  vfs.xDlError = x_dl_error;
  vfs.xDlSym = x_dl_sym;
  vfs.xDlClose = x_dl_close;
  vfs.xRandomness = x_randomness;
  vfs.xSleep = x_sleep;
  vfs.xCurrentTime = x_current_time;
  vfs.xGetLastError = x_get_last_error;
  vfs.xCurrentTimeInt64 = x_current_time_int64;
  if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK) return nullptr;
  return kVfsName;
}

}  // namespace

const char* joined_log_writes_vfs() {
  static const char* name = register_vfs();
  return name;
}

}  // namespace kvr::db
