/*
 * Turns JSON text into a Value tree, or straight into nlohmann::json, fills C++ records from such
 * a tree, and writes trees and scalars back as text. Parser walks the text with one moving offset;
 * the entry points make a fresh one per call, run it, and either take its error or check what
 * follows the value. The record readers then work on the finished Value and a Context, which keeps
 * the first error and turns byte offsets into line and column. Values must be parsed before they
 * are read, since error positions come from the start, end and key_end offsets the parser stored.
 * The writers are independent of all this and share only write_string and write_f64.
 */
#include "util/json_reader.h"

#include "util/utf8.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <locale.h>

namespace kvr::util::json {

namespace {

// Position of byte offset `i`, counted the way serde_json counts: the line
// holding offset i, the column as the number of bytes before i on that line.
Position position_of(std::string_view text, std::size_t i) {
  i = std::min(i, text.size());
  const std::size_t nl = text.rfind('\n', i == 0 ? 0 : i - 1);
  const std::size_t line_start = (nl == std::string_view::npos || i == 0) ? 0 : nl + 1;
  const auto line = 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + line_start, '\n'));
  return {line, i - line_start};
}

// JSON knows just these four blanks; isspace would also let through form feeds and whatever the
// locale adds.
bool is_blank(char ch) { return ch == ' ' || ch == '\n' || ch == '\t' || ch == '\r'; }

// An offset at or beyond the end comes back unchanged, so callers must compare the result with the
// size before they read a byte.
std::size_t skip_blanks(std::string_view s, std::size_t i) {
  while (i < s.size() && is_blank(s[i])) ++i;
  return i;
}

// A scalar Value as nlohmann::json (containers give null); a Value given
// as an rvalue hands its string over.
template <class V>
nlohmann::json scalar_json(V&& v) {
  // Null shares the default branch with the containers. A fault recorded on the value is not
  // carried over.
  switch (v.kind) {
    case Value::Kind::Bool: return v.boolean;
    case Value::Kind::Unsigned: return v.unsigned_number;
    case Value::Kind::Signed: return v.signed_number;
    case Value::Kind::Float: return v.float_number;
    // The forward makes this a move for an rvalue and a copy for a const reference, which is why
    // one template serves both the parser and to_nlohmann.
    case Value::Kind::String: return std::forward<V>(v).string;
    default: return nullptr;
  }
}

// Strict JSON text parser. Error positions follow serde_json: "peek" errors
// point one past the offending byte (1-based column of it), others at the
// current offset.
class Parser {
 public:
  // `strict`: faults that a skipped value may hold (see Value::fault) fail
  // at once; otherwise they are recorded on the value.
  Parser(std::string_view s, bool strict) : s_(s), strict_(strict) {}

  // Parses one value at i_ and leaves i_ just past it; what follows is the caller's to check, so
  // "nullx" passes here and fails at the x later. The target must be empty, because strings, items
  // and members are appended to it.
  bool value(Value& out) {
    i_ = skip_blanks(s_, i_);
    if (i_ >= s_.size()) return peek_error("EOF while parsing a value");
    out.start = i_;
    bool ok;
    switch (s_[i_]) {
      case 'n':
        ++i_;
        out.kind = Value::Kind::Null;
        ok = ident("ull");
        break;
      case 't':
        ++i_;
        out.kind = Value::Kind::Bool;
        out.boolean = true;
        ok = ident("rue");
        break;
      case 'f':
        ++i_;
        out.kind = Value::Kind::Bool;
        // The flag is not written here: the value has to come in with boolean false, which clear
        // ensures for a reused item.
        ok = ident("alse");
        break;
      case '"':
        ++i_;
        out.kind = Value::Kind::String;
        ok = string(out.string, &out);
        break;
      case '[': ok = array(out); break;
      case '{': ok = object(out); break;
      default:
        // Only a minus sign or a digit may open a number, so "+1" and ".5" end as "expected
        // value".
        if (s_[i_] == '-' || (s_[i_] >= '0' && s_[i_] <= '9')) {
          ok = number(out);
        } else {
          ok = peek_error("expected value");
        }
    }
    // Set for containers as well, after their closing bracket; parse uses it as the point from
    // which trailing text is checked.
    out.end = i_;
    return ok;
  }

  // The top-level array at the current position, one element at a time:
  // each is parsed into `item` (cleared first) and handed to `each`, so a long
  // list never exists as a whole tree. Stops quietly when `each` says false.
  bool array_items(Value& item, const std::function<bool(const Value&)>& each, bool& stopped) {
    // The opening byte is skipped by enter without being looked at, so the caller must know that
    // it is '['; starts_array answers that.
    stopped = false;
    i_ = skip_blanks(s_, i_);
    if (!enter()) return false;
    for (bool first = true;; first = false) {
      i_ = skip_blanks(s_, i_);
      if (i_ >= s_.size()) return peek_error("EOF while parsing a list");
      if (s_[i_] == ']') break;
      if (!first) {
        if (s_[i_] != ',') return peek_error("expected `,` or `]`");
        i_ = skip_blanks(s_, i_ + 1);
        if (i_ < s_.size() && s_[i_] == ']') return peek_error("trailing comma");
      }
      // Without this the next string would be appended to the last one, and a fault of an earlier
      // element would stick to its successors.
      clear(item);
      if (!value(item)) return false;
      // On a stop i_ rests behind the element just delivered and the rest of the list is neither
      // read nor checked. The depth also stays raised, so the parser is not meant to go on from
      // here.
      if (!each(item)) {
        stopped = true;
        return true;
      }
    }
    ++i_;
    --depth_;
    return true;
  }

  // After a successful parse this is the first byte not consumed; the nlohmann form has no end
  // offset of its own and relies on it.
  std::size_t offset() const { return i_; }
  // Valid only after a parse call returned false, since it dereferences error_ unchecked, and only
  // once, since the error is moved out.
  Error take_error() { return std::move(*error_); }

 private:
  // Empties a value for reuse; its buffers keep their capacity.
  static void clear(Value& v) {
    // The start and end offsets are left alone because value() sets them anew, and the numbers
    // because they are read only under their own kind.
    v.kind = Value::Kind::Null;
    v.boolean = false;
    v.string.clear();
    v.items.clear();
    v.members.clear();
    v.fault = nullptr;
    v.fault_at = 0;
  }

  // Returns false so that a failing step can record its error and leave in one return statement.
  bool error_at(std::string_view msg, std::size_t at) {
    error_ = Error{std::string(msg), position_of(s_, at)};
    return false;
  }
  bool error(std::string_view msg) { return error_at(msg, i_); }
  // The clip keeps an error at the end of the text on the end itself: for "[1" both i_ and the
  // reported offset are 2, while for "[x" the x at offset 1 is reported as column 2.
  bool peek_error(std::string_view msg) { return error_at(msg, std::min(s_.size(), i_ + 1)); }

  // A fault of a scalar value: an error when strict or when there is no
  // value to hold it (object keys), otherwise kept on the value.
  bool fault(Value* holder, const char* msg) { return fault(holder, msg, i_); }
  // True means that parsing goes on, so callers must put something usable in place of the faulty
  // part. Only the first fault of a value is kept, matching the one a strict parse would have
  // stopped at.
  bool fault(Value* holder, const char* msg, std::size_t at) {
    if (strict_ || holder == nullptr) return error_at(msg, at);
    if (holder->fault == nullptr) {
      holder->fault = msg;
      holder->fault_at = at;
    }
    return true;
  }

  // Each byte is consumed before it is compared, so the error lies one past the mismatch: "nulx"
  // is reported at column 4.
  bool ident(std::string_view rest) {
    for (char ch : rest) {
      if (i_ >= s_.size()) return error("EOF while parsing a value");
      if (s_[i_++] != ch) return error("expected ident");
    }
    return true;
  }

  // Bounds the recursion of value, array and object, and with it the stack that a text of nothing
  // but opening brackets can use. A container at depth kMaxDepth is still accepted, the next one
  // inside it is not. The matching decrement stands at each closing bracket.
  bool enter() {
    if (++depth_ > kMaxDepth) return peek_error("recursion limit exceeded");
    ++i_;
    return true;
  }

  // The same parse builds either form: the reader's own tree (positions,
  // duplicate keys) or, for the bridge's argument bodies, the nlohmann tree
  // directly, so a body never exists as both trees at once.
  static void begin_array(Value& out) { out.kind = Value::Kind::Array; }
  // The overloads from here on are picked by the type of the output, so array and object hold the
  // grammar once for both trees.
  static void begin_array(nlohmann::json& out) { out = nlohmann::json::array(); }
  static void begin_object(Value& out) { out.kind = Value::Kind::Object; }
  static void begin_object(nlohmann::json& out) { out = nlohmann::json::object(); }
  // The element is parsed in place inside the vector. The reference stays good because no sibling
  // is added until this one is finished.
  static Value& next_item(Value& out) { return out.items.emplace_back(); }
  static nlohmann::json& next_item(nlohmann::json& out) {
    // A null is put in first so that there is a slot to refer to; value() then overwrites it.
    out.push_back(nullptr);
    return out.back();
  }
  // Repeated keys are all kept, in the order of the text, so that read_record can report a
  // duplicate. The returned reference holds until the next member is added.
  static Value& member_slot(Value& out, std::string key, std::size_t key_end) {
    Member& m = out.members.emplace_back();
    m.key = std::move(key);
    m.key_end = key_end;
    return m.value;
  }
  // A repeated key replaces the earlier value, as to_nlohmann has it.
  static nlohmann::json& member_slot(nlohmann::json& out, std::string key, std::size_t) {
    // begin_object has just made this an object, so the pointer is not null. Indexing finds the
    // slot of an equal key or makes a new one.
    nlohmann::json& slot = (*out.get_ptr<nlohmann::json::object_t*>())[std::move(key)];
    slot = nullptr;
    return slot;
  }

 public:
  // One value into the nlohmann form; scalars go through the Value form.
  bool value(nlohmann::json& out) {
    // The end of the text falls through to the Value form, which words that error. As scalar_json
    // drops faults, this form belongs with a strict parser, where a fault is already an error.
    i_ = skip_blanks(s_, i_);
    if (i_ < s_.size() && s_[i_] == '[') return array(out);
    if (i_ < s_.size() && s_[i_] == '{') return object(out);
    Value scalar;
    if (!value(scalar)) return false;
    // The move hands over the string buffer, so a long string argument is not copied a second
    // time.
    out = scalar_json(std::move(scalar));
    return true;
  }

 private:
  template <class Out>
  bool array(Out& out) {
    // Works in rounds of separator then element; `first` is what lets the opening round go without
    // a comma. Both "[]" and "[1,]" meet a closing bracket, but only the second meets it after a
    // comma and is refused.
    begin_array(out);
    if (!enter()) return false;
    for (bool first = true;; first = false) {
      i_ = skip_blanks(s_, i_);
      if (i_ >= s_.size()) return peek_error("EOF while parsing a list");
      if (s_[i_] == ']') break;
      if (!first) {
        if (s_[i_] != ',') return peek_error("expected `,` or `]`");
        i_ = skip_blanks(s_, i_ + 1);
        if (i_ < s_.size() && s_[i_] == ']') return peek_error("trailing comma");
      }
      // A comma at the very end of the text also arrives here, and value() reports it as the end
      // while parsing a value.
      if (!value(next_item(out))) return false;
    }
    ++i_;
    --depth_;
    return true;
  }

  template <class Out>
  bool object(Out& out) {
    // Same rounds as array, with a key and a colon before each value. The checks follow the order
    // of the text, so the first thing wrong is the one reported.
    begin_object(out);
    if (!enter()) return false;
    for (bool first = true;; first = false) {
      i_ = skip_blanks(s_, i_);
      if (i_ >= s_.size()) return peek_error("EOF while parsing an object");
      if (s_[i_] == '}') break;
      if (!first) {
        if (s_[i_] != ',') return peek_error("expected `,` or `}`");
        i_ = skip_blanks(s_, i_ + 1);
        // Told here because the next check reads a byte; without it a text ending in a comma would
        // be read past its end.
        if (i_ >= s_.size()) return peek_error("EOF while parsing a value");
        if (s_[i_] == '}') return peek_error("trailing comma");
      }
      if (s_[i_] != '"') return peek_error("key must be a string");
      ++i_;
      std::string key;
      // A key has no Value to hold a fault, so the null holder makes a bad key an error even when
      // the parser is not strict.
      if (!string(key, nullptr)) return false;
      // Just past the closing quote: in {"a":1} this is 4. read_record starts from it to place a
      // duplicate field.
      const std::size_t key_end = i_;
      i_ = skip_blanks(s_, i_);
      if (i_ >= s_.size()) return peek_error("EOF while parsing an object");
      if (s_[i_] != ':') return peek_error("expected `:`");
      ++i_;
      if (!value(member_slot(out, std::move(key), key_end))) return false;
    }
    ++i_;
    --depth_;
    return true;
  }

  // Four hex digits at i_, advancing past them.
  bool hex4(char32_t& out) {
    // i_ never exceeds the size, so the subtraction cannot wrap. With fewer than four bytes left
    // the end of the text is reported, even if one of those bytes is no hex digit.
    if (s_.size() - i_ < 4) {
      i_ = s_.size();
      return error("EOF while parsing a string");
    }
    out = 0;
    for (int k = 0; k < 4; ++k) {
      const char ch = s_[i_++];
      int d;
      if (ch >= '0' && ch <= '9') d = ch - '0';
      else if (ch >= 'a' && ch <= 'f') d = ch - 'a' + 10;
      else if (ch >= 'A' && ch <= 'F') d = ch - 'A' + 10;
      else return error("invalid escape");
      // Shifts in one digit per round: "00e9" passes through 0, 0, 0xE and ends as 0xE9.
      out = out * 16 + static_cast<char32_t>(d);
    }
    return true;
  }

  // The string body after the opening quote; leaves i_ past the closing quote.
  bool string(std::string& out, Value* holder) {
    // Bytes that are not UTF-8 are told at the closing quote, as serde_json
    // checks the whole string there: a fault of the body comes first.
    bool bad_utf8 = false;
    // Each round copies one run of ordinary bytes and then deals with the byte that ended it: the
    // closing quote, an escape, or a control character.
    for (;;) {
      const std::size_t run = i_;
      bool ascii = true;
      while (i_ < s_.size() && s_[i_] != '"' && s_[i_] != '\\' && static_cast<unsigned char>(s_[i_]) >= 0x20) {
        ascii = ascii && static_cast<unsigned char>(s_[i_]) < 0x80;
        ++i_;
      }
      const std::string_view piece = s_.substr(run, i_ - run);
      // A run ends at an ASCII byte or at the end of the text, so it cannot cut a well-formed
      // sequence in two and may be checked by itself. Pure ASCII runs skip the check.
      bad_utf8 = bad_utf8 || (!ascii && !utf8::is_valid(piece));
      out.append(piece);
      if (i_ >= s_.size()) return error("EOF while parsing a string");
      const char ch = s_[i_++];
      // When the fault is merely recorded, the string keeps its undecodable bytes as they were.
      if (ch == '"') return !bad_utf8 || fault(holder, "invalid unicode code point");
      if (ch != '\\') return error("control character (\\u0000-\\u001F) found while parsing a string");
      if (i_ >= s_.size()) return error("EOF while parsing a string");
      switch (s_[i_++]) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          char32_t cp = 0;
          if (!hex4(cp)) return false;
          constexpr const char* kLone = "lone leading surrogate in hex escape";
          // A low half with no high half before it. When the fault is only recorded, the
          // replacement character stands in, so that what is appended remains valid UTF-8.
          if (cp >= 0xDC00 && cp <= 0xDFFF) {
            if (!fault(holder, kLone)) return false;
            cp = utf8::kReplacement;
          } else if (cp >= 0xD800 && cp <= 0xDBFF) {
            // serde_json reads the next byte, and the one after a backslash,
            // before it tells a missing low half, so it points past them.
            const bool backslash = i_ < s_.size() && s_[i_] == '\\';
            // Makes sure that the byte looked at below exists: one byte when no backslash follows,
            // two when one does.
            if (i_ + (backslash ? 1 : 0) >= s_.size()) {
              i_ = s_.size();
              return error("EOF while parsing a string");
            }
            if (!backslash || s_[i_ + 1] != 'u') {
              // The bytes stay unread: a skipped value goes on from here.
              if (!fault(holder, "unexpected end of hex escape", i_ + (backslash ? 2 : 1))) return false;
              cp = utf8::kReplacement;
            } else {
              i_ += 2;
              char32_t low = 0;
              if (!hex4(low)) return false;
              if (low < 0xDC00 || low > 0xDFFF) {
                if (!fault(holder, kLone)) return false;
                cp = utf8::kReplacement;
              } else {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
              }
            }
          }
          utf8::append(out, cp);
          break;
        }
        default: return error("invalid escape");
      }
    }
  }

  // At least one digit is required, which refuses "-", "1." and "1e". The end of the text and a
  // wrong byte get different messages and positions.
  bool digits() {
    if (i_ >= s_.size() || s_[i_] < '0' || s_[i_] > '9') {
      return i_ >= s_.size() ? error("EOF while parsing a value") : peek_error("invalid number");
    }
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return true;
  }

  // Scans the number by the JSON grammar first and converts afterwards, so the conversion
  // functions see only text that is already well formed. The caller guarantees a minus sign or a
  // digit at i_.
  bool number(Value& out) {
    const std::size_t from = i_;
    const bool negative = s_[i_] == '-';
    if (negative) ++i_;
    // A leading zero must stand alone: "0" and "0.5" pass, "01" is refused at the 1.
    if (i_ < s_.size() && s_[i_] == '0') {
      ++i_;
      if (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') return peek_error("invalid number");
    } else if (!digits()) {
      return false;
    }
    // A fraction or an exponent makes the number a float even when its value is whole, so 1.0 and
    // 1e2 do not read as integers later.
    bool integral = true;
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      integral = false;
      if (!digits()) return false;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      integral = false;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digits()) return false;
    }
    const std::string_view text = s_.substr(from, i_ - from);
    if (integral) {
      std::uint64_t magnitude = 0;
      const auto digits_text = text.substr(negative ? 1 : 0);
      // The whole text is digits, so the only failure left is overflow: 18446744073709551615 still
      // fits, and one more falls through to the float form.
      auto [p, ec] = std::from_chars(digits_text.data(), digits_text.data() + digits_text.size(), magnitude);
      if (ec == std::errc()) {
        if (!negative) {
          out.kind = Value::Kind::Unsigned;
          out.unsigned_number = magnitude;
          return true;
        }
        // Keeps Signed for numbers below zero, which read_unsigned relies on. The unsigned
        // subtraction covers the lowest value too: a magnitude of 2^63 wraps to itself and casts
        // to the smallest int64.
        if (magnitude != 0 && magnitude <= (std::uint64_t{1} << 63)) {
          out.kind = Value::Kind::Signed;
          out.signed_number = static_cast<std::int64_t>(0 - magnitude);
          return true;
        }
      }
      // -0 and integers beyond 64 bits are floats, as serde_json has them.
    }
    out.kind = Value::Kind::Float;
    // A number such as 1e400 is an error when strict; otherwise the fault is recorded and the
    // value keeps the infinity.
    return to_double(text, out.float_number) || fault(&out, "number out of range");
  }

  static bool to_double(std::string_view text, double& out) {
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    // from_chars leaves `out` untouched when out of range and does not tell too small from too
    // large, so strtod decides: 1e-400 gives zero and passes, 1e400 gives infinity and fails.
    if (ec == std::errc()) return true;
    // Out of range: an underflow reads as (signed) zero, an overflow fails.
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    // strtod needs a terminating zero, which a view into the text lacks. The fixed C locale keeps
    // the point as decimal sign whatever the process locale says.
    const std::string copy(text);
    out = strtod_l(copy.c_str(), nullptr, c_locale);
    return std::isfinite(out);
  }

  // Only a view: the text has to outlive the parser. The finished values own their strings and do
  // not refer to it.
  std::string_view s_;
  std::size_t i_ = 0;
  bool strict_;
  std::size_t depth_ = 0;
  // Filled before a parse method returns false.
  std::optional<Error> error_;
};

// Shortest round-trip decimal digits of a finite x: x = 0.DIGITS * 10^point.
struct Decimal {
  bool negative = false;
  std::string digits;  // no trailing zeros; "0" for zero
  // Where the decimal point sits, counted from the left of the digits: 1250 is "125" with point 4,
  // 0.05 is "5" with point -1.
  int point = 0;
};

// With no precision given, to_chars writes the fewest digits that read back as the same double.
// For -1250 it writes "-1.25e+03": the sign is taken off, the digits become "125", and the
// exponent 3 gives point 4. Negative zero keeps its sign.
Decimal shortest_decimal(double x) {
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(p - buf));
  Decimal d;
  if (sci.front() == '-') {
    d.negative = true;
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  for (char ch : sci.substr(0, e)) {
    if (ch != '.') d.digits.push_back(ch);
  }
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  const std::string_view exponent = sci.substr(e + 1);
  int power = 0;
  // from_chars takes a minus sign but no plus sign, so the plus is stepped over.
  std::from_chars(exponent.data() + (exponent.front() == '+' ? 1 : 0), exponent.data() + exponent.size(), power);
  d.point = power + 1;
  return d;
}

// Plain notation of a decimal; `point_zero` appends ".0" to whole numbers.
std::string plain(const Decimal& d, bool point_zero) {
  // Three cases by where the point falls: before the digits ("5", -1 gives 0.05), at or after
  // their end ("125", 4 gives 1250), or among them ("125", 2 gives 12.5). Results with a fraction
  // return early, so ".0" lands on whole numbers only.
  std::string out = d.negative ? "-" : "";
  const auto n = static_cast<int>(d.digits.size());
  if (d.digits == "0") {
    out += "0";
  } else if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.point), '0');
    out += d.digits;
    return out;
  } else if (d.point >= n) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.point - n), '0');
  } else {
    out += d.digits.substr(0, static_cast<std::size_t>(d.point));
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(d.point));
    return out;
  }
  if (point_zero) out += ".0";
  return out;
}

// Rust's Debug of a str writes these as \u{...}: every grapheme extender
// (a combining mark shown alone) and every character left out of its table
// of printable ones, that is the general categories Cc, Cf, Cs, Co, Cn, Zl,
// Zp and Zs (the ASCII space excepted). The properties are ICU's, so a
// character newer than its Unicode version counts as unassigned.
bool debug_escaped(char32_t cp) {
  // Printable ASCII and the low control characters are settled without asking ICU; 0x7F goes on
  // and is caught as a control character.
  if (cp < 0x7F) return cp < 0x20;
  const auto c = static_cast<UChar32>(cp);
  if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)) return true;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR: return true;
    default: return false;
  }
}

// Rust's Debug of a str, as serde quotes strings in messages.
std::string debug_str(std::string_view s) {
  // The loop has no step of its own: decode moves i past the character, or past the bytes it could
  // not read.
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t from = i;
    auto cp = utf8::decode(s, i);
    if (!cp) {
      out += "\\u{fffd}";
      continue;
    }
    switch (*cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (debug_escaped(*cp)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(*cp));
        } else {
          out.append(s.substr(from, i - from));
        }
    }
  }
  out += '"';
  return out;
}

// serde's "Unexpected" description of a value.
std::string unexpected(const Value& v) {
  // Includes the value itself in the message, strings in full; describe chooses kind_only instead
  // when that is not wanted.
  switch (v.kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return v.boolean ? "boolean `true`" : "boolean `false`";
    case Value::Kind::Unsigned: return fmt::format("integer `{}`", v.unsigned_number);
    case Value::Kind::Signed: return fmt::format("integer `{}`", v.signed_number);
    // serde_json describes floats in their shortest round-trip form.
    case Value::Kind::Float: return fmt::format("floating point `{}`", write_f64(v.float_number));
    case Value::Kind::String: return "string " + debug_str(v.string);
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  return "value";
}

// The kind of a value without the value itself, for secret fields.
std::string kind_only(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return "boolean";
    case Value::Kind::Unsigned:
    case Value::Kind::Signed: return "integer";
    case Value::Kind::Float: return "floating point";
    case Value::Kind::String: return "string";
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  return "value";
}

// The type and range errors get their wording here, so the secret flag of the context governs
// both.
std::string describe(const Value& v, const detail::Context& c) { return c.secret ? kind_only(v) : unexpected(v); }

// For a value of the right type but outside the accepted range; a wrong type goes to invalid_type.
// Returns false like Context::fail.
bool invalid_value(const Value& v, std::string_view expected, detail::Context& c) {
  return c.fail(fmt::format("invalid value: {}, expected {}", describe(v, c), expected), v.end);
}

}  // namespace

// A position is absent when the value was not read from text, and then the bare message is given.
std::string Error::to_string() const {
  if (!position) return message;
  return fmt::format("{} at line {} column {}", message, position->line, position->column);
}

// With a repeated key the first one wins here, whereas to_nlohmann lets the last one win. The
// pointer refers into this value and lives no longer than its members.
const Value* Value::find(std::string_view key) const {
  for (const Member& m : members) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

namespace detail {

// Text after the value is left unchecked: the caller gets v.end to continue from with
// check_trailing. Faults are recorded on the values instead of failing, so a caller that reads a
// value has to ask check_fault.
Result<Value> parse_prefix(std::string_view text) {
  Parser p(text, false);
  Value v;
  if (!p.value(v)) return std::unexpected(p.take_error());
  return v;
}

// One item is reused for the whole list, so `each` must copy what it wants to keep. An error may
// come after earlier elements were already delivered.
std::optional<Error> parse_array_items(std::string_view text, const std::function<bool(const Value&)>& each,
                                       std::size_t& rest) {
  Parser p(text, false);
  Value item;
  bool stopped = false;
  if (!p.array_items(item, each, stopped)) return p.take_error();
  rest = p.offset();
  // After an early stop the remaining text was never looked at; pointing at the end keeps
  // check_trailing from calling it trailing characters.
  if (stopped) rest = text.size();
  return std::nullopt;
}

bool starts_array(std::string_view text) {
  const std::size_t i = skip_blanks(text, 0);
  return i < text.size() && text[i] == '[';
}

std::optional<Error> check_trailing(std::string_view text, std::size_t rest) {
  const std::size_t i = skip_blanks(text, rest);
  if (i >= text.size()) return std::nullopt;
  // One past the offending byte, as the parser's peek errors have it: for "1 x" the x is at offset
  // 2 and column 3 is reported.
  return Error{"trailing characters", position_of(text, i + 1)};
}

bool Context::fail(std::string message, std::optional<std::size_t> offset) {
  // The first failure is the most precise one; callers further up that fail again as they unwind
  // do not overwrite it. Offsets mean nothing without the text, so the position is then left out.
  if (!error) {
    error = Error{std::move(message), std::nullopt};
    if (has_text && offset) error->position = position_of(text, *offset);
  }
  return false;
}

// Checks the value itself, then its children in the order of the text, so the earliest recorded
// fault inside a container is reported. With `deep` false the children are left to the caller.
bool check_fault(const Value& v, Context& c, bool deep) {
  if (v.fault != nullptr) return c.fail(v.fault, v.fault_at);
  if (!deep) return true;
  for (const Value& item : v.items) {
    if (!check_fault(item, c, true)) return false;
  }
  for (const Member& m : v.members) {
    if (!check_fault(m.value, c, true)) return false;
  }
  return true;
}

bool invalid_type(const Value& v, std::string_view expected, Context& c) {
  // serde looks at an array or object without consuming it, and consumes a scalar.
  const std::size_t at = (v.is_array() || v.is_object()) ? v.start : v.end;
  // This puts the error for {"a":1} at its opening brace, but the one for 12 behind the 2.
  return c.fail(fmt::format("invalid type: {}, expected {}", describe(v, c), expected), at);
}

bool read_string(std::string& out, const Value& v, Context& c) {
  if (!v.is_string()) return invalid_type(v, "a string", c);
  out = v.string;
  return true;
}

bool read_bool(bool& out, const Value& v, Context& c) {
  if (v.kind != Value::Kind::Bool) return invalid_type(v, "a boolean", c);
  out = v.boolean;
  return true;
}

// Integers are accepted and widened; above 2^53 they may be rounded, so 9007199254740993 becomes
// 9007199254740992.
bool read_f64(double& out, const Value& v, Context& c) {
  switch (v.kind) {
    case Value::Kind::Unsigned: out = static_cast<double>(v.unsigned_number); return true;
    case Value::Kind::Signed: out = static_cast<double>(v.signed_number); return true;
    case Value::Kind::Float: out = v.float_number; return true;
    default: return invalid_type(v, "f64", c);
  }
}

// `out` is written only on success. A Signed value is below zero by construction and therefore out
// of range, while a float is the wrong type even when it is whole.
bool read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected, const Value& v, Context& c) {
  switch (v.kind) {
    case Value::Kind::Unsigned:
      if (v.unsigned_number > max) return invalid_value(v, expected, c);
      out = v.unsigned_number;
      return true;
    case Value::Kind::Signed: return invalid_value(v, expected, c);
    default: return invalid_type(v, expected, c);
  }
}

bool read_signed(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view expected, const Value& v,
                 Context& c) {
  switch (v.kind) {
    case Value::Kind::Unsigned:
      // Compared as unsigned before the cast, so a value above the int64 range cannot turn
      // negative and slip through. `max` must not be negative. For a range of -128 to 127, 200 is
      // refused here.
      if (v.unsigned_number > static_cast<std::uint64_t>(max)) return invalid_value(v, expected, c);
      out = static_cast<std::int64_t>(v.unsigned_number);
      return true;
    case Value::Kind::Signed:
      if (v.signed_number < min || v.signed_number > max) return invalid_value(v, expected, c);
      out = v.signed_number;
      return true;
    default: return invalid_type(v, expected, c);
  }
}

// invalid_type returns false, so the expression is true just for an array and records the error
// otherwise.
bool expect_sequence(const Value& v, Context& c) { return v.is_array() || invalid_type(v, "a sequence", c); }

bool expect_map(const Value& v, Context& c) { return v.is_object() || invalid_type(v, "a map", c); }

// Gives the index of the first text equal to the string, compared byte for byte with case
// respected; turning the index into an enum value is the caller's part.
bool read_enum_index(std::size_t& out, const std::string_view* texts, std::size_t count, const Value& v, Context& c) {
  if (!v.is_string()) return invalid_type(v, "a string", c);
  for (std::size_t k = 0; k < count; ++k) {
    if (texts[k] == v.string) {
      out = k;
      return true;
    }
  }
  std::string expected;
  for (std::size_t k = 0; k < count; ++k) {
    if (k > 0) expected += ", ";
    expected += fmt::format("`{}`", texts[k]);
  }
  return c.fail(fmt::format("unknown variant `{}`, expected one of {}", v.string, expected), v.end);
}

// Reads one field; inside a secret field (and whatever it nests) messages keep the value out.
static bool read_slot(const FieldSlot& slot, void* record, const Value& v, Context& c) {
  // Once the flag is set, nested fields take this direct path and leave it set; only the outermost
  // secret field clears it again, after success and failure alike, so its siblings are described
  // in full.
  if (!slot.secret || c.secret) return slot.read(record, v, c);
  c.secret = true;
  const bool ok = slot.read(record, v, c);
  c.secret = false;
  return ok;
}

// A record may be written as an object, matched by name, or as an array, matched by position in
// the table. Fields are filled as they are met, so after a failure the record may be partly
// written.
bool read_record(const RecordTable& table, void* record, const Value& v, Context& c) {
  if (v.is_object()) {
    std::vector<bool> seen(table.count, false);
    for (const Member& m : v.members) {
      std::size_t k = 0;
      while (k < table.count && table.fields[k].name != m.key) ++k;
      // The value of an unknown key is passed over without being read, so its type does not
      // matter.
      if (k == table.count) continue;  // unknown keys are skipped
      if (seen[k]) {
        // Points at the first non-blank byte after the repeated key, which is its colon. The check
        // comes before the second value is read, so the record still holds the first.
        return c.fail(fmt::format("duplicate field `{}`", m.key), skip_blanks(c.text, m.key_end));
      }
      seen[k] = true;
      if (!read_slot(table.fields[k], record, m.value, c)) return false;
    }
    // Runs after the members have been read, so a bad value is reported before a missing one, and
    // missing fields are told in table order. An optional absent field leaves the record as it
    // was.
    for (std::size_t k = 0; k < table.count; ++k) {
      if (!seen[k] && table.fields[k].required) {
        return c.fail(fmt::format("missing field `{}`", table.fields[k].name), v.end);
      }
    }
    return true;
  }
  if (v.is_array()) {
    // With three fields and two items, the third must be defaulted, or the error says "invalid
    // length 2" and asks for 3 elements.
    for (std::size_t k = 0; k < table.count; ++k) {
      if (k < v.items.size()) {
        if (!read_slot(table.fields[k], record, v.items[k], c)) return false;
      } else if (!table.fields[k].defaulted) {
        // Every position must be present; only a defaulted field may be left out.
        return c.fail(fmt::format("invalid length {}, expected struct {} with {} elements", k, table.name, table.count),
                      v.end);
      }
    }
    // Surplus items are told in two ways, depending on whether the value came from text or from a
    // finished tree. The first surplus item exists at index table.count, because the size was just
    // found to be larger.
    if (v.items.size() > table.count) {
      if (!c.has_text) {
        return c.fail(fmt::format("invalid length {}, expected fewer elements in array", v.items.size()), std::nullopt);
      }
      return c.fail("trailing characters", std::min(c.text.size(), v.items[table.count].start + 1));
    }
    return true;
  }
  return invalid_type(v, fmt::format("struct {}", table.name), c);
}

}  // namespace detail

Result<Value> parse(std::string_view text) {
  // Strict, so faults end the parse and the returned tree holds none; it needs no check_fault
  // afterwards.
  Parser p(text, true);
  Value v;
  if (!p.value(v)) return std::unexpected(p.take_error());
  if (auto e = detail::check_trailing(text, v.end)) return std::unexpected(std::move(*e));
  return v;
}

// Accepts the same texts as parse and gives the same errors, as both run the same strict parser.
// No Value is left to tell the end, so the parser's offset does.
Result<nlohmann::json> parse_nlohmann(std::string_view text) {
  Parser p(text, true);
  nlohmann::json out;
  if (!p.value(out)) return std::unexpected(p.take_error());
  if (auto e = detail::check_trailing(text, p.offset())) return std::unexpected(std::move(*e));
  return out;
}

nlohmann::json to_nlohmann(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Array: {
      nlohmann::json a = nlohmann::json::array();
      for (const Value& item : v.items) a.push_back(to_nlohmann(item));
      return a;
    }
    case Value::Kind::Object: {
      nlohmann::json o = nlohmann::json::object();
      // Assigning by key lets the last of several equal keys win, which the direct parse in
      // parse_nlohmann also does.
      for (const Member& m : v.members) o[m.key] = to_nlohmann(m.value);
      return o;
    }
    default: return scalar_json(v);
  }
}

// Rebuilds the tree without text, so key_end is 0 and the offsets carry no meaning; errors on such
// a value are meant for a Context without text.
Value from_nlohmann(const nlohmann::json& j) {
  Value v;
  using T = nlohmann::json::value_t;
  switch (j.type()) {
    case T::boolean:
      v.kind = Value::Kind::Bool;
      v.boolean = j.get<bool>();
      break;
    case T::number_unsigned:
      v.kind = Value::Kind::Unsigned;
      v.unsigned_number = j.get<std::uint64_t>();
      break;
    case T::number_integer: {
      const auto i = j.get<std::int64_t>();
      // nlohmann may hold a non-negative number as a signed integer. Moving it to Unsigned keeps
      // Signed for negative numbers, or read_unsigned would refuse a plain 5.
      if (i >= 0) {
        v.kind = Value::Kind::Unsigned;
        v.unsigned_number = static_cast<std::uint64_t>(i);
      } else {
        v.kind = Value::Kind::Signed;
        v.signed_number = i;
      }
      break;
    }
    case T::number_float:
      v.kind = Value::Kind::Float;
      v.float_number = j.get<double>();
      break;
    case T::string:
      v.kind = Value::Kind::String;
      v.string = j.get_ref<const std::string&>();
      break;
    case T::array:
      v.kind = Value::Kind::Array;
      v.items.reserve(j.size());
      for (const auto& item : j) v.items.push_back(from_nlohmann(item));
      break;
    case T::object:
      v.kind = Value::Kind::Object;
      v.members.reserve(j.size());
      for (const auto& [key, item] : j.items()) v.members.push_back(Member{key, 0, from_nlohmann(item)});
      break;
    default: break;  // null, discarded, binary
  }
  return v;
}

// ---------------------------------------------------------------------------
// Writers

std::string write_f64(double x) {
  // JSON has no infinity or NaN, so both become null.
  if (!std::isfinite(x)) return "null";
  const Decimal d = shortest_decimal(x);
  // Plain notation covers 0.00001 (point -4) up to 1000000000000000.0 (point 16); 0.000001 is
  // written 1e-6 and ten times the upper example 1e16. Zero is always plain.
  if (d.digits == "0" || (d.point > -5 && d.point <= 16)) return plain(d, true);
  std::string out = d.negative ? "-" : "";
  out += d.digits.substr(0, 1);
  if (d.digits.size() > 1) {
    out += '.';
    out += d.digits.substr(1);
  }
  out += 'e';
  // Decimal counts from before the first digit and the exponent from after it, hence the minus
  // one: "125" with point 21 is 1.25e20.
  out += std::to_string(d.point - 1);
  return out;
}

namespace {

// Bytes a JSON string literal holds as they are: printable ASCII except the
// quotation mark and the backslash.
constexpr auto kPlainByte = [] {
  // Built at compile time. Bytes from 0x80 up stay false and take the UTF-8 path; 0x7F is true,
  // since JSON demands escapes only below 0x20.
  std::array<bool, 256> t{};
  for (int b = 0x20; b < 0x80; ++b) t[static_cast<std::size_t>(b)] = b != '"' && b != '\\';
  return t;
}();

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The length of the well-formed two- or three-byte sequence at s[i] whose
// every byte range is plain (no overlong, surrogate or boundary case), or 0:
// the common case of Chinese text, checked without the full decoder.
std::size_t plain_multibyte_at(std::string_view s, std::size_t i) {
  // Zero means undecided, not malformed: the lead bytes 0xE0, 0xED and 0xF0 upwards restrict the
  // second byte further and are left to utf8::decode. E4 B8 AD passes here as three bytes.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    return i + 1 < s.size() && is_continuation(static_cast<unsigned char>(s[i + 1])) ? 2 : 0;
  }
  if (b0 >= 0xE1 && b0 <= 0xEF && b0 != 0xED) {
    return i + 2 < s.size() && is_continuation(static_cast<unsigned char>(s[i + 1])) &&
                   is_continuation(static_cast<unsigned char>(s[i + 2]))
               ? 3
               : 0;
  }
  return 0;
}

}  // namespace

void write_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Bytes that stay as they are go out in runs, not one at a time.
  std::size_t run = 0;
  // Everything before `run` is already in `out`. In a"b the a is flushed, the escape written and
  // run set to 2; the final flush adds the b.
  const auto flush = [&](std::size_t to) { out.append(s.data() + run, to - run); };
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (kPlainByte[b]) {
      ++i;
      continue;
    }
    if (b >= 0x80) {
      if (const std::size_t n = plain_multibyte_at(s, i)) {
        i += n;
        continue;
      }
      const std::size_t from = i;
      // A valid sequence simply stays in the current run. Otherwise the bytes before it are
      // flushed, one replacement character is written, and the run starts anew behind the bad
      // bytes, so the output is valid UTF-8 for any input.
      if (utf8::decode(s, i)) continue;
      flush(from);
      utf8::append(out, utf8::kReplacement);
      run = i;
      continue;
    }
    // The flush must come before the escape is written, or the earlier bytes would land behind it.
    flush(i);
    ++i;
    run = i;
    switch (b) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
    }
  }
  flush(s.size());
  out.push_back('"');
}

namespace detail {

void append_integer(std::string& out, std::int64_t v) {
  // The longest int64 takes 20 characters with its sign, so to_chars cannot run out of room and
  // its error code is not looked at.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_integer(std::string& out, std::uint64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace detail

namespace {

// Serves both nlohmann tree types. A negative indent means compact: no line breaks and no blank
// after the colon. The opening bracket goes wherever `out` ends, and `depth` indents only the
// lines after it. The pretty form has to stay in step with detail::write_pretty_value, which
// promises the same bytes.
template <class J>
void write_json(std::string& out, const J& v, int indent, int depth) {
  using T = nlohmann::json::value_t;
  const auto newline = [&](int d) {
    if (indent < 0) return;
    out.push_back('\n');
    out.append(static_cast<std::size_t>(indent * d), ' ');
  };
  switch (v.type()) {
    case T::null:
    case T::discarded:
    case T::binary: out += "null"; break;
    case T::boolean: out += v.template get<bool>() ? "true" : "false"; break;
    case T::number_integer: out += std::to_string(v.template get<std::int64_t>()); break;
    case T::number_unsigned: out += std::to_string(v.template get<std::uint64_t>()); break;
    case T::number_float: out += write_f64(v.template get<double>()); break;
    case T::string: write_string(out, v.template get_ref<const std::string&>()); break;
    case T::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        write_json(out, item, indent, depth + 1);
      }
      // Skipped when nothing was written, so an empty array stays "[]" on one line.
      if (!first) newline(depth);
      out.push_back(']');
      break;
    }
    case T::object: {
      out.push_back('{');
      bool first = true;
      // The order is the tree's own: nlohmann::json iterates its keys sorted, ordered_json in the
      // order of insertion.
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        write_string(out, it.key());
        out += indent < 0 ? ":" : ": ";
        write_json(out, it.value(), indent, depth + 1);
      }
      if (!first) newline(depth);
      out.push_back('}');
      break;
    }
  }
}

template <class J>
std::string dump(const J& v, int indent) {
  std::string out;
  write_json(out, v, indent, 0);
  return out;
}

}  // namespace

// Lets a caller place a value inside a document it is writing itself: at depth 1, the elements of
// an array get four blanks and its closing bracket two.
void append_pretty(std::string& out, const nlohmann::ordered_json& v, int depth) { write_json(out, v, 2, depth); }

std::string pretty(const nlohmann::ordered_json& v) { return dump(v, 2); }
std::string pretty(const nlohmann::json& v) { return dump(v, 2); }
std::string compact(const nlohmann::ordered_json& v) { return dump(v, -1); }
std::string compact(const nlohmann::json& v) { return dump(v, -1); }

}  // namespace kvr::util::json
