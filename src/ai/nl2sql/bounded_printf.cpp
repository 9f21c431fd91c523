#include "ai/nl2sql/bounded_printf.h"

#include "ai/nl2sql/guard_functions.h"

#include <bit>
#include <cmath>
#include <limits>

namespace kvr::ai::nl2sql {

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// SQLite's printf writes a conversion up to this size in a buffer of its
// own and takes a temporary one for anything longer.
constexpr std::int64_t kOwnBuffer = 70;

std::int64_t add(std::int64_t a, std::int64_t b) { return a > kMax - b ? kMax : a + b; }
std::int64_t times(std::int64_t a, std::int64_t b) { return b != 0 && a > kMax / b ? kMax : a * b; }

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
  std::int64_t next_int64() {
    sqlite3_value* v = next();
    return v ? sqlite3_value_int64(v) : 0;
  }
  double next_double() {
    sqlite3_value* v = next();
    return v ? sqlite3_value_double(v) : 0.0;
  }
  // The text of the next argument, null for NULL or none.
  const unsigned char* next_text(std::int64_t& bytes) {
    sqlite3_value* v = next();
    const unsigned char* t = v ? sqlite3_value_text(v) : nullptr;
    bytes = t ? sqlite3_value_bytes(v) : 0;
    return t;
  }
};

// The flags of one conversion, as SQLite's printf reads them.
struct Flags {
  bool zero_pad = false, thousands = false, sign = false, characters = false, alternate = false;
};

// What one conversion writes and the temporary buffer SQLite's printf needs
// for it (0 when its own one does); both saturate.
struct Needs {
  std::int64_t output = 0;
  std::int64_t buffer = 0;
};

// A text conversion pads to the width; with '!' the width counts characters
// and grows by the text's continuation bytes.
std::int64_t padded(std::int64_t length, std::int64_t width, const Flags& flags) {
  if (flags.characters) return add(width, length);
  return length > width ? length : width;
}

// %d %i %u %x %X %o %p %r: the digits SQLite writes into a buffer of the
// precision (the width when zero-padded) plus 10, and a third more with ','.
Needs integer(char c, std::int64_t width, std::int64_t precision, const Flags& flags, Args& args) {
  const std::int64_t value = args.next_int64();
  const bool is_signed = c == 'd' || c == 'i' || c == 'r';
  const bool grouped = flags.thousands && (c == 'd' || c == 'i' || c == 'u');
  const bool prefix = is_signed && (value < 0 || flags.sign);
  std::int64_t digits = precision;
  if (flags.zero_pad && digits < width - (prefix ? 1 : 0)) digits = width - (prefix ? 1 : 0);
  Needs n;
  if (digits >= kOwnBuffer - 10 - kOwnBuffer / 3) n.buffer = add(add(digits, 10), grouped ? digits / 3 : 0);
  // Up to 22 digits of a 64-bit value, a sign, "0x" and an ordinal suffix.
  const std::int64_t d = digits > 22 ? digits : 22;
  const std::int64_t length = add(add(d, 5), grouped ? d / 3 : 0);
  n.output = length > width ? length : width;
  return n;
}

// %f %e %E %g %G: SQLite's printf scales the value to find its decimal
// exponent (after rounding to the precision for %f) and takes a buffer of
// the exponent's digits, the precision and the width plus 15.
Needs floating(char c, std::int64_t width, std::int64_t precision, const Flags& flags, Args& args) {
  static constexpr double kRound[] = {5.0e-01, 5.0e-02, 5.0e-03, 5.0e-04, 5.0e-05,
                                      5.0e-06, 5.0e-07, 5.0e-08, 5.0e-09, 5.0e-10};
  long double value = args.next_double();
  std::int64_t p = precision < 0 ? 6 : precision;
  const bool negative = value < 0.0L;
  if (negative) value = -value;
  const std::int64_t prefix = negative || flags.sign ? 1 : 0;
  const bool generic = c == 'g' || c == 'G';
  bool fixed = c == 'f';
  if (generic && p > 0) --p;
  auto idx = p & 0xfff;
  double rounder = kRound[idx % 10];
  while (idx >= 10) {
    rounder *= 1.0e-10;
    idx -= 10;
  }
  if (fixed) {
    const int ex = -1023 + static_cast<int>((std::bit_cast<std::uint64_t>(static_cast<double>(value)) >> 52) & 0x7ff);
    if (p + ex / 3 < 15) rounder += static_cast<double>(value * static_cast<long double>(3e-16));
    value += rounder;
  }
  Needs n;
  if (std::isnan(static_cast<double>(value))) {
    n.output = width > 3 ? width : 3;
    return n;
  }
  std::int64_t exp = 0;
  if (value > 0.0L) {
    long double scale = 1.0L;
    while (value >= 1e100L * scale && exp <= 350) { scale *= 1e100L; exp += 100; }
    while (value >= 1e10L * scale && exp <= 350) { scale *= 1e10L; exp += 10; }
    while (value >= 10.0L * scale && exp <= 350) { scale *= 10.0L; exp++; }
    value /= scale;
    while (value < 1e-8L) { value *= 1e8L; exp -= 8; }
    while (value < 1.0L) { value *= 10.0L; exp--; }
    if (exp > 350) {  // written "Inf"
      n.output = width > 3 + prefix ? width : 3 + prefix;
      return n;
    }
  }
  if (!fixed) {
    value += rounder;
    if (value >= 10.0L) exp++;
  }
  if (generic) {
    fixed = exp >= -4 && exp <= p;
    if (fixed) p -= exp;
  }
  const std::int64_t whole = fixed && exp > 0 ? exp : 0;
  const std::int64_t needed = add(add(add(whole, p), width), 15);
  if (needed > kOwnBuffer) n.buffer = needed;
  // Sign, the digits before the point, the point and the precision; "e+308"
  // after an exponent form's single digit.
  const std::int64_t length = add(add(prefix + 2, fixed ? whole : 5), p);
  n.output = length > width ? length : width;
  return n;
}

// %q %Q %w: the text with each quote doubled (%Q also quoted around), built
// in a buffer of that size plus 3; the precision counts the text's bytes
// taken, or its characters with '!'.
Needs escaped(char c, std::int64_t width, std::int64_t precision, const Flags& flags, Args& args) {
  std::int64_t bytes = 0;
  const unsigned char* text = args.next_text(bytes);
  const bool is_null = text == nullptr;
  if (is_null) text = reinterpret_cast<const unsigned char*>(c == 'Q' ? "NULL" : "(NULL)");
  const unsigned char quote = c == 'w' ? '"' : '\'';
  std::int64_t i = 0, quotes = 0;
  for (std::int64_t k = precision; k != 0 && text[i] != 0; ++i, --k) {
    if (text[i] == quote) ++quotes;
    if (flags.characters && (text[i] & 0xc0) == 0xc0)
      while ((text[i + 1] & 0xc0) == 0x80) ++i;
  }
  Needs n;
  const std::int64_t length = i + quotes + (c == 'Q' && !is_null ? 2 : 0);
  if (i + quotes + 3 > kOwnBuffer) n.buffer = i + quotes + 3;
  n.output = padded(length, width, flags);
  return n;
}

// What one conversion writes, its width included; `stop` is set where
// SQLite's printf stops writing.
Needs conversion(char c, std::int64_t width, std::int64_t precision, const Flags& flags, Args& args, bool& stop) {
  switch (c) {
    case 'd': case 'i': case 'u': case 'x': case 'X': case 'o': case 'p': case 'r':
      return integer(c, width, precision, flags, args);
    case 'f': case 'e': case 'E': case 'g': case 'G':
      return floating(c, width, precision, flags, args);
    case 'q': case 'Q': case 'w':
      return escaped(c, width, precision, flags, args);
    case '%': return {width > 1 ? width : 1, 0};
    case 'n': return {};
    case 's': case 'z': {
      std::int64_t bytes = 0;
      args.next_text(bytes);
      // A precision counts bytes, or characters (up to four bytes) with '!'.
      const std::int64_t cut = flags.characters ? times(precision, 4) : precision;
      return {padded(precision >= 0 && cut < bytes ? cut : bytes, width, flags), 0};
    }
    case 'c': {
      // The first character of the text, repeated `precision` times; the
      // width counts characters.
      std::int64_t bytes = 0;
      const unsigned char* t = args.next_text(bytes);
      std::int64_t length = 1;
      if (t && (t[0] & 0xc0) == 0xc0)
        while (length < 4 && (t[length] & 0xc0) == 0x80) ++length;
      const std::int64_t count = precision > 1 ? precision : 1;
      return {add(times(count, length), width > count ? width - count : 0), 0};
    }
    default: stop = true; return {};  // an unknown conversion (or %T, %S) ends the text
  }
}

}  // namespace

PrintfNeeds printf_needs(int argc, sqlite3_value** argv) {
  if (argc < 1) return {};
  const auto* fmt = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  if (!fmt) return {};
  Args args{argc, argv};
  PrintfNeeds total;
  for (const char* f = fmt; *f; ++f) {
    if (*f != '%') {
      total.output = add(total.output, 1);
      continue;
    }
    char c = *++f;
    if (c == 0) {  // a lone '%' at the end is written as it is
      total.output = add(total.output, 1);
      return total;
    }
    std::int64_t width = 0, precision = -1;
    Flags flags;
    bool done = false;
    // Flags, width and precision in the order SQLite's printf reads them.
    do {
      switch (c) {
        case '0': flags.zero_pad = true; break;
        case ',': flags.thousands = true; break;
        case '+': case ' ': flags.sign = true; break;
        case '!': flags.characters = true; break;
        case '#': flags.alternate = true; break;
        case '-': break;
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
    const Needs field = stop ? Needs{} : conversion(c, width, precision, flags, args, stop);
    if (stop) return total;
    total.output = add(total.output, field.output);
    if (field.buffer > total.buffer) total.buffer = field.buffer;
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
  const std::int64_t limit = sqlite3_limit(sqlite3_context_db_handle(ctx), SQLITE_LIMIT_LENGTH, -1);
  if (const PrintfNeeds needs = printf_needs(argc, argv); needs.output >= limit || needs.buffer > limit) {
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
