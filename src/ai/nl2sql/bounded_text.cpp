#include "ai/nl2sql/bounded_text.h"

#include "ai/nl2sql/guard_functions.h"

#include <cstring>
#include <string>
#include <vector>

namespace kvr::ai::nl2sql {

namespace {

// The character after the one at `z`, as SQLite steps over text: a lead byte
// and the continuation bytes after it, or any other single byte.
const unsigned char* next_char(const unsigned char* z) {
  if (*z++ >= 0xc0)
    while ((*z & 0xc0) == 0x80) ++z;
  return z;
}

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
    z = next_char(z);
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
        if (!budget.spend(work)) return GuardFunctions::fail_stopped(ctx);
        if (len == 0) break;
        in += len;
        n -= len;
      }
    }
    if (kSides & 2) {
      while (n > 0) {
        std::uint64_t work = 0;
        const unsigned len = match([&](unsigned l) { return in + (n - l); }, work);
        if (!budget.spend(work)) return GuardFunctions::fail_stopped(ctx);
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
        GuardFunctions::fail_stopped(ctx);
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
    if (!budget.spend(candidate ? static_cast<std::uint64_t>(n_pattern) : 1)) return GuardFunctions::fail_stopped(ctx);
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


// A character of a pattern or text read as SQLite reads it: a lead byte and
// every continuation byte after it; a value below 0x80, a surrogate or a
// non-character read as U+FFFD.
std::uint32_t read_utf8(const unsigned char*& z) {
  std::uint32_t c = *z++;
  if (c < 0xc0) return c;
  c = c < 0xe0 ? c & 0x1f : c < 0xf0 ? c & 0x0f : c < 0xf8 ? c & 0x07 : c < 0xfc ? c & 0x03 : c < 0xfe ? c & 0x01 : 0;
  while ((*z & 0xc0) == 0x80) c = (c << 6) + (0x3f & *z++);
  if (c < 0x80 || (c & 0xFFFFF800) == 0xD800 || (c & 0xFFFFFFFE) == 0xFFFE) c = 0xFFFD;
  return c;
}
std::uint32_t read_char(const unsigned char*& z) { return *z < 0x80 ? *z++ : read_utf8(z); }

std::uint32_t ascii_lower(std::uint32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }
std::uint32_t ascii_upper(std::uint32_t c) { return c >= 'a' && c <= 'z' ? c - 32 : c; }

struct PatternRules {
  std::uint32_t match_all;  // '%' or '*'; 0 when it is the escape
  std::uint32_t match_one;  // '_' or '?'; 0 when it is the escape
  std::uint32_t match_set;  // '[' for glob, 0 for like
  bool no_case;             // like folds ASCII letters
};
constexpr PatternRules kLikeRules{'%', '_', 0, true};
constexpr PatternRules kGlobRules{'*', '?', '[', false};

enum class Match { yes, no, no_with_wildcard, stopped };

// Matches `string` against `pattern` as SQLite's LIKE and GLOB do; `other`
// is the escape character (like) or '[' (glob). Each character compared or
// skipped is counted in `budget`.
Match compare_pattern(const unsigned char* pattern, const unsigned char* string, const PatternRules& rules,
                      std::uint32_t other, StepBudget& budget) {
  const unsigned char* escaped = nullptr;  // one past the last escaped pattern character
  std::uint32_t c;
  while ((c = read_char(pattern)) != 0) {
    if (!budget.spend(1)) return Match::stopped;
    if (c == rules.match_all) {
      // Runs of the wildcard and of single-character matches: each of the
      // latter takes one character of the text.
      while ((c = read_char(pattern)) == rules.match_all || (c == rules.match_one && rules.match_one != 0)) {
        if (c == rules.match_one && read_utf8(string) == 0) return Match::no_with_wildcard;
      }
      if (c == 0) return Match::yes;
      if (c == other) {
        if (rules.match_set == 0) {
          c = read_utf8(pattern);
          if (c == 0) return Match::no_with_wildcard;
        } else {
          // A set right after the wildcard: try every position.
          while (*string) {
            const Match m = compare_pattern(pattern - 1, string, rules, other, budget);
            if (m != Match::no) return m;
            string = next_char(string);
          }
          return Match::no_with_wildcard;
        }
      }
      if (c < 0x80) {
        char stop[3] = {static_cast<char>(c), 0, 0};
        if (rules.no_case) {
          stop[0] = static_cast<char>(ascii_upper(c));
          stop[1] = static_cast<char>(ascii_lower(c));
        }
        for (;;) {
          const std::size_t skip = std::strcspn(reinterpret_cast<const char*>(string), stop);
          if (!budget.spend(skip + 1)) return Match::stopped;
          string += skip;
          if (string[0] == 0) break;
          ++string;
          const Match m = compare_pattern(pattern, string, rules, other, budget);
          if (m != Match::no) return m;
        }
      } else {
        std::uint32_t c2;
        while ((c2 = read_char(string)) != 0) {
          if (!budget.spend(1)) return Match::stopped;
          if (c2 != c) continue;
          const Match m = compare_pattern(pattern, string, rules, other, budget);
          if (m != Match::no) return m;
        }
      }
      return Match::no_with_wildcard;
    }
    if (c == other) {
      if (rules.match_set == 0) {
        c = read_utf8(pattern);
        if (c == 0) return Match::no;
        escaped = pattern;
      } else {
        // [...]: a set of characters and ranges, inverted by a leading '^';
        // a ']' right at the start is one of the characters.
        std::uint32_t prior = 0;
        bool seen = false, invert = false;
        c = read_utf8(string);
        if (c == 0) return Match::no;
        std::uint32_t c2 = read_utf8(pattern);
        if (c2 == '^') {
          invert = true;
          c2 = read_utf8(pattern);
        }
        if (c2 == ']') {
          if (c == ']') seen = true;
          c2 = read_utf8(pattern);
        }
        while (c2 && c2 != ']') {
          if (c2 == '-' && pattern[0] != ']' && pattern[0] != 0 && prior > 0) {
            c2 = read_utf8(pattern);
            if (c >= prior && c <= c2) seen = true;
            prior = 0;
          } else {
            if (c == c2) seen = true;
            prior = c2;
          }
          c2 = read_utf8(pattern);
        }
        if (c2 == 0 || seen == invert) return Match::no;
        continue;
      }
    }
    const std::uint32_t c2 = read_char(string);
    if (c == c2) continue;
    if (rules.no_case && c < 0x80 && c2 < 0x80 && ascii_lower(c) == ascii_lower(c2)) continue;
    if (c == rules.match_one && pattern != escaped && c2 != 0) continue;
    return Match::no;
  }
  return *string == 0 ? Match::yes : Match::no;
}

// like(pattern, text[, escape]) and glob(pattern, text). The pattern limit
// bounds one call to the text times 256; the steps are counted all the same,
// since a row may hold many calls.
template <bool kGlob>
void bounded_like(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  // A build of SQLite that matches no blob (Debian's) answers 0 at once.
  static const bool blobs_never_match = sqlite3_compileoption_used("LIKE_DOESNT_MATCH_BLOBS") != 0;
  if (blobs_never_match &&
      (sqlite3_value_type(argv[0]) == SQLITE_BLOB || sqlite3_value_type(argv[1]) == SQLITE_BLOB)) {
    sqlite3_result_int(ctx, 0);
    return;
  }
  const unsigned char* pattern = sqlite3_value_text(argv[0]);
  const unsigned char* text = sqlite3_value_text(argv[1]);
  const int n_pattern = sqlite3_value_bytes(argv[0]);
  if (n_pattern > sqlite3_limit(sqlite3_context_db_handle(ctx), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1)) {
    sqlite3_result_error(ctx, "LIKE or GLOB pattern too complex", -1);
    return;
  }
  PatternRules rules = kGlob ? kGlobRules : kLikeRules;
  std::uint32_t other = rules.match_set;
  if (argc == 3) {
    const unsigned char* escape = sqlite3_value_text(argv[2]);
    if (!escape) return;
    int chars = 0;
    for (const unsigned char* z = escape; *z; ++chars) z = next_char(z);
    if (chars != 1) {
      sqlite3_result_error(ctx, "ESCAPE expression must be a single character", -1);
      return;
    }
    other = read_utf8(escape);
    if (other == rules.match_all) rules.match_all = 0;
    if (other == rules.match_one) rules.match_one = 0;
  }
  if (!pattern || !text) return;
  StepBudget budget = budget_of(ctx);
  const Match m = compare_pattern(pattern, text, rules, other, budget);
  if (m == Match::stopped) return GuardFunctions::fail_stopped(ctx);
  sqlite3_result_int(ctx, m == Match::yes ? 1 : 0);
}

}  // namespace

bool install_bounded_text(sqlite3* db, GuardFunctions* fns, void (*destroy)(void*)) {
  const int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
  using Fn = void (*)(sqlite3_context*, int, sqlite3_value**);
  struct Entry {
    const char* name;
    int argc;
    Fn fn;
  };
  bool first = true;
  for (const Entry& e : {Entry{"trim", 2, trim_with_set<3>}, Entry{"ltrim", 2, trim_with_set<1>},
                         Entry{"rtrim", 2, trim_with_set<2>}, Entry{"instr", 2, bounded_instr},
                         Entry{"replace", 3, bounded_replace}, Entry{"like", 2, bounded_like<false>},
                         Entry{"like", 3, bounded_like<false>}, Entry{"glob", 2, bounded_like<true>}}) {
    if (sqlite3_create_function_v2(db, e.name, e.argc, flags, fns, e.fn, nullptr, nullptr, first ? destroy : nullptr) !=
        SQLITE_OK)
      return false;
    first = false;
  }
  return true;
}

}  // namespace kvr::ai::nl2sql
