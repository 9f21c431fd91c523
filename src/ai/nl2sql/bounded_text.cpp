#include "ai/nl2sql/bounded_text.h"

#include "ai/nl2sql/guard_functions.h"

#include <cstring>
#include <string>
#include <vector>

namespace kvr::ai::nl2sql {

namespace {

// Ends the call because the run must stop; the reader reports why.
void fail_stopped(sqlite3_context* ctx) { sqlite3_result_error_code(ctx, SQLITE_INTERRUPT); }

StepBudget budget_of(sqlite3_context* ctx) {
  return StepBudget(&static_cast<GuardFunctions*>(sqlite3_user_data(ctx))->watch());
}

// One character of a trim set as SQLite splits the set: a lead byte and the
// continuation bytes after it, or any other single byte.
struct SetChar {
  const unsigned char* bytes;
  unsigned length;
};

// kSides: 1 trims the left, 2 the right, 3 both. The set's characters are
// tried in order and the first that matches is taken, as SQLite does.
template <int kSides>
void trim_with_set(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return;
  const unsigned char* in = sqlite3_value_text(argv[0]);
  if (!in) return;
  auto n = static_cast<unsigned>(sqlite3_value_bytes(argv[0]));
  const unsigned char* set = sqlite3_value_text(argv[1]);
  if (!set) return;
  std::vector<SetChar> chars;
  for (const unsigned char* z = set; *z;) {
    const unsigned char* start = z;
    if (*z++ >= 0xc0)
      while ((*z & 0xc0) == 0x80) ++z;
    chars.push_back({start, static_cast<unsigned>(z - start)});
  }
  StepBudget budget = budget_of(ctx);
  // The length of the set character that matches where `at` says, 0 if none.
  auto match = [&](auto at, std::uint64_t& work) -> unsigned {
    for (const SetChar& c : chars) {
      work += c.length;
      if (c.length <= n && std::memcmp(at(c.length), c.bytes, c.length) == 0) return c.length;
    }
    return 0;
  };
  if (!chars.empty()) {
    if (kSides & 1) {
      while (n > 0) {
        std::uint64_t work = 0;
        const unsigned len = match([&](unsigned) { return in; }, work);
        if (!budget.spend(work)) return fail_stopped(ctx);
        if (len == 0) break;
        in += len;
        n -= len;
      }
    }
    if (kSides & 2) {
      while (n > 0) {
        std::uint64_t work = 0;
        const unsigned len = match([&](unsigned l) { return in + (n - l); }, work);
        if (!budget.spend(work)) return fail_stopped(ctx);
        if (len == 0) break;
        n -= len;
      }
    }
  }
  sqlite3_result_text(ctx, reinterpret_cast<const char*>(in), static_cast<int>(n), SQLITE_TRANSIENT);
}

// instr(haystack, needle): the 1-based character position of the first
// match (byte position for two blobs), 0 when there is none.
void bounded_instr(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const int type_h = sqlite3_value_type(argv[0]);
  const int type_n = sqlite3_value_type(argv[1]);
  if (type_h == SQLITE_NULL || type_n == SQLITE_NULL) return;
  int n_h = sqlite3_value_bytes(argv[0]);
  int n_n = sqlite3_value_bytes(argv[1]);
  int position = 1;
  sqlite3_value* copy_h = nullptr;
  sqlite3_value* copy_n = nullptr;
  auto done = [&] {
    sqlite3_value_free(copy_h);
    sqlite3_value_free(copy_n);
  };
  if (n_n > 0) {
    const unsigned char* h = nullptr;
    const unsigned char* needle = nullptr;
    bool text = true;
    if (type_h == SQLITE_BLOB && type_n == SQLITE_BLOB) {
      h = static_cast<const unsigned char*>(sqlite3_value_blob(argv[0]));
      needle = static_cast<const unsigned char*>(sqlite3_value_blob(argv[1]));
      text = false;
    } else if (type_h != SQLITE_BLOB && type_n != SQLITE_BLOB) {
      h = sqlite3_value_text(argv[0]);
      needle = sqlite3_value_text(argv[1]);
    } else {
      // One blob and one other value: both compared as text, on copies so
      // that the arguments keep their own form.
      copy_h = sqlite3_value_dup(argv[0]);
      h = sqlite3_value_text(copy_h);
      n_h = sqlite3_value_bytes(copy_h);
      copy_n = sqlite3_value_dup(argv[1]);
      needle = h ? sqlite3_value_text(copy_n) : nullptr;
      n_n = sqlite3_value_bytes(copy_n);
    }
    if (!needle || (n_h && !h)) {
      sqlite3_result_error_nomem(ctx);
      return done();
    }
    StepBudget budget = budget_of(ctx);
    const unsigned char first = needle[0];
    while (n_n <= n_h && (h[0] != first || std::memcmp(h, needle, static_cast<std::size_t>(n_n)) != 0)) {
      if (!budget.spend(h[0] == first ? static_cast<std::uint64_t>(n_n) : 1)) {
        fail_stopped(ctx);
        return done();
      }
      ++position;
      // In a text the next start is the next character.
      do {
        --n_h;
        ++h;
      } while (text && (h[0] & 0xc0) == 0x80);
    }
    if (n_n > n_h) position = 0;
  }
  sqlite3_result_int(ctx, position);
  done();
}

// replace(text, pattern, replacement): every non-overlapping match of the
// pattern, from the left, replaced; an empty pattern gives the text back.
void bounded_replace(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const unsigned char* str = sqlite3_value_text(argv[0]);
  if (!str) return;
  const std::int64_t n_str = sqlite3_value_bytes(argv[0]);
  const unsigned char* pattern = sqlite3_value_text(argv[1]);
  if (!pattern) return;
  if (pattern[0] == 0) {
    sqlite3_result_value(ctx, argv[0]);
    return;
  }
  const std::int64_t n_pattern = sqlite3_value_bytes(argv[1]);
  const unsigned char* rep = sqlite3_value_text(argv[2]);
  if (!rep) return;
  const std::int64_t n_rep = sqlite3_value_bytes(argv[2]);
  const std::int64_t limit = sqlite3_limit(sqlite3_context_db_handle(ctx), SQLITE_LIMIT_LENGTH, -1);
  std::int64_t out_length = n_str;  // the output's length once the rest is copied
  std::string out;
  out.reserve(static_cast<std::size_t>(n_str));
  StepBudget budget = budget_of(ctx);
  std::int64_t i = 0;
  for (; i <= n_str - n_pattern; ++i) {
    const bool candidate = str[i] == pattern[0];
    if (!budget.spend(candidate ? static_cast<std::uint64_t>(n_pattern) : 1)) return fail_stopped(ctx);
    if (!candidate || std::memcmp(str + i, pattern, static_cast<std::size_t>(n_pattern)) != 0) {
      out.push_back(static_cast<char>(str[i]));
      continue;
    }
    if (n_rep > n_pattern) {
      out_length += n_rep - n_pattern;
      if (out_length > limit) {
        sqlite3_result_error_toobig(ctx);
        return;
      }
    }
    out.append(reinterpret_cast<const char*>(rep), static_cast<std::size_t>(n_rep));
    i += n_pattern - 1;
  }
  out.append(reinterpret_cast<const char*>(str + i), static_cast<std::size_t>(n_str - i));
  sqlite3_result_text(ctx, out.data(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
}

}  // namespace

bool install_bounded_text(sqlite3* db, GuardFunctions* fns) {
  const int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
  using Fn = void (*)(sqlite3_context*, int, sqlite3_value**);
  struct Entry {
    const char* name;
    int argc;
    Fn fn;
  };
  for (const Entry& e : {Entry{"trim", 2, trim_with_set<3>}, Entry{"ltrim", 2, trim_with_set<1>},
                         Entry{"rtrim", 2, trim_with_set<2>}, Entry{"instr", 2, bounded_instr},
                         Entry{"replace", 3, bounded_replace}})
    if (sqlite3_create_function_v2(db, e.name, e.argc, flags, fns, e.fn, nullptr, nullptr, nullptr) != SQLITE_OK)
      return false;
  return true;
}

}  // namespace kvr::ai::nl2sql
