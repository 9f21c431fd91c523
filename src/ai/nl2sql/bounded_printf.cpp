#include "ai/nl2sql/bounded_printf.h"

#include "ai/nl2sql/guard_functions.h"

#include <limits>

namespace kvr::ai::nl2sql {

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

std::int64_t add(std::int64_t a, std::int64_t b) { return a > kMax - b ? kMax : a + b; }
std::int64_t twice(std::int64_t a) { return a > kMax / 2 ? kMax : a * 2; }

// The arguments after the format, taken in order as SQLite's printf takes
// them: a missing one reads as 0 or NULL.
struct Args {
  int argc;
  sqlite3_value** argv;
  int used = 1;
  sqlite3_value* next() { return used < argc ? argv[used++] : nullptr; }
  // A `*` width or precision: the argument's integer cut to an int, as
  // SQLite does.
  std::int32_t next_int() {
    sqlite3_value* v = next();
    return v ? static_cast<std::int32_t>(static_cast<std::uint32_t>(sqlite3_value_int64(v))) : 0;
  }
  std::int64_t next_text_bytes() {
    sqlite3_value* v = next();
    if (!v || !sqlite3_value_text(v)) return 0;
    return sqlite3_value_bytes(v);
  }
  // The bytes of the first character of a text argument (what %c repeats).
  std::int64_t next_char_bytes() {
    sqlite3_value* v = next();
    const auto* t = v ? sqlite3_value_text(v) : nullptr;
    if (!t || !*t || (t[0] & 0xc0) != 0xc0) return 1;
    std::int64_t n = 1;
    while (n < 4 && (t[n] & 0xc0) == 0x80) ++n;
    return n;
  }
};

// The most bytes one conversion other than an integer writes (without its
// width); `stop` is set where SQLite's printf stops writing.
std::int64_t body_bytes(char c, std::int64_t precision, Args& args, bool& stop) {
  const std::int64_t p = precision < 0 ? 0 : precision;
  switch (c) {
    case '%': return 1;
    case 'n': return 0;
    case 'f': case 'e': case 'E': case 'g': case 'G':
      args.next();
      return twice(add(p, 400));  // 1e308 written out, its exponent and sign
    case 's': case 'z': {
      const std::int64_t n = args.next_text_bytes();
      // A precision counts bytes, or characters (up to four bytes) with '!'.
      return precision >= 0 && precision < n / 4 ? precision * 4 : n;
    }
    // Quotes doubled and two around it; a NULL is written "(NULL)" or NULL.
    case 'q': case 'Q': case 'w': return add(twice(args.next_text_bytes()), 6);
    case 'c': {
      const std::int64_t n = args.next_char_bytes();
      return precision > 1 ? (p > kMax / n ? kMax : p * n) : n;
    }
    default: stop = true; return 0;  // an unknown conversion (or %T, %S) ends the text
  }
}

// The flags of one conversion that change how long a number grows.
struct NumberFlags {
  bool zero_pad = false, thousands = false;
};

// The most bytes one conversion writes, its width included; `stop` is set
// where SQLite's printf stops writing.
std::int64_t conversion_bytes(char c, std::int64_t width, std::int64_t precision, NumberFlags flags, Args& args,
                              bool& stop) {
  const std::int64_t p = precision < 0 ? 0 : precision;
  switch (c) {
    case 'd': case 'i': case 'u': case 'x': case 'X': case 'o': case 'p': case 'r': {
      args.next();
      // Zero padding writes the width as digits, which the thousands
      // separator then groups; the field is at least the width.
      const std::int64_t digits = flags.zero_pad && width > p ? width : p;
      const std::int64_t body = add(add(digits, 32), flags.thousands ? digits / 3 : 0);  // sign, prefix, suffix
      return body > width ? body : width;
    }
    default: return add(width, body_bytes(c, precision, args, stop));
  }
}

}  // namespace

std::int64_t printf_output_bound(int argc, sqlite3_value** argv) {
  if (argc < 1) return 0;
  const auto* fmt = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  if (!fmt) return 0;
  Args args{argc, argv};
  std::int64_t total = 0;
  for (const char* f = fmt; *f; ++f) {
    if (*f != '%') {
      total = add(total, 1);
      continue;
    }
    char c = *++f;
    if (c == 0) return add(total, 1);  // a lone '%' at the end is written as it is
    std::int64_t width = 0, precision = -1;
    NumberFlags flags;
    bool done = false;
    // Flags, width and precision in the order SQLite's printf reads them.
    do {
      switch (c) {
        case '0': flags.zero_pad = true; break;
        case ',': flags.thousands = true; break;
        case '-': case '+': case ' ': case '#': case '!': break;
        case 'l':
          c = *++f;
          if (c == 'l') c = *++f;
          done = true;
          break;
        case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9': {
          std::uint32_t wx = static_cast<std::uint32_t>(c - '0');
          while ((c = *++f) >= '0' && c <= '9') wx = wx * 10 + static_cast<std::uint32_t>(c - '0');
          width = wx & 0x7fffffff;
          if (c != '.' && c != 'l') done = true;
          else --f;
          break;
        }
        case '*': {
          const std::int32_t w = args.next_int();
          width = w < 0 ? (w >= -2147483647 ? -static_cast<std::int64_t>(w) : 0) : w;
          if ((c = f[1]) != '.' && c != 'l') {
            c = *++f;
            done = true;
          }
          break;
        }
        case '.': {
          c = *++f;
          if (c == '*') {
            const std::int32_t p = args.next_int();
            precision = p < 0 ? (p >= -2147483647 ? -static_cast<std::int64_t>(p) : -1) : p;
            c = *++f;
          } else {
            std::uint32_t px = 0;
            while (c >= '0' && c <= '9') {
              px = px * 10 + static_cast<std::uint32_t>(c - '0');
              c = *++f;
            }
            precision = px & 0x7fffffff;
          }
          if (c == 'l') --f;
          else done = true;
          break;
        }
        default: done = true; break;
      }
    } while (!done && (c = *++f) != 0);
    bool stop = c == 0;
    const std::int64_t field = stop ? 0 : conversion_bytes(c, width, precision, flags, args, stop);
    if (stop) return total;
    total = add(total, field);
  }
  return total;
}

namespace {

void bounded_printf(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  auto* fns = static_cast<GuardFunctions*>(sqlite3_user_data(ctx));
  // One call writes up to the value limit, some milliseconds: the run is
  // asked before each one.
  if (fns->stop(ctx)) return;
  // SQLite's printf needs room for the text and its terminating zero within
  // the limit; a text of exactly the limit would come back as NULL.
  if (printf_output_bound(argc, argv) >= sqlite3_limit(sqlite3_context_db_handle(ctx), SQLITE_LIMIT_LENGTH, -1)) {
    sqlite3_result_error_toobig(ctx);
    return;
  }
  fns->call_builtin(ctx, "printf", argc, argv);
}

}  // namespace

bool install_bounded_printf(sqlite3* db, GuardFunctions* fns) {
  const int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
  for (const char* name : {"printf", "format"})
    if (sqlite3_create_function_v2(db, name, -1, flags, fns, bounded_printf, nullptr, nullptr, nullptr) != SQLITE_OK)
      return false;
  return true;
}

}  // namespace kvr::ai::nl2sql
