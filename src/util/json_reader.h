// Strict JSON record reader and writer.
//
// Reading: a JSON text is parsed into a `Value` tree that keeps object members
// in document order, duplicates included, with byte offsets. A record type
// declares its fields once (`json_record`, below) and is then read from a text
// (file form: duplicates, positions, trailing text checked) or from an already
// parsed nlohmann::json value (command arguments: sorted keys, no positions).
// Both paths run the same table-driven binder, so one record has one set of
// rules. Messages use the common serde_json wording ("missing field `id`",
// "invalid type: integer `5`, expected a string", ...).
//
// Declaring a record, in the record's own namespace (found by ADL):
//
//   struct Ticket { std::string id; double amount; std::optional<uint64_t> attachment_size; };
//   constexpr auto json_record(std::type_identity<Ticket>) {
//     using namespace kvr::util::json;
//     return record<Ticket>("Ticket", field("id", &Ticket::id), field("amount", &Ticket::amount),
//                           field("attachment_size", &Ticket::attachment_size));
//   }
//
// Field types: std::string, bool, double, any integer type (range checked,
// expectation "u16", "i64", ...), nlohmann::json (raw value), another record,
// an enumeration declared with `json_enum` (below), std::vector<T>,
// std::map<std::string, T> (a JSON object) and std::optional<T> of these. A std::optional field that is
// missing or null is absent; `field_or_default` makes a missing key keep the
// member's initial value; every other missing key fails.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace kvr::util::json {

// Nesting deeper than this fails with "recursion limit exceeded".
inline constexpr std::size_t kMaxDepth = 128;

// Line from 1; column in bytes from the start of the line.
struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
  bool operator==(const Position&) const = default;
};

struct Error {
  std::string message;               // e.g. "missing field `id`"
  std::optional<Position> position;  // absent when read from an nlohmann::json value
  // The message followed by " at line L column C" when a position is known.
  std::string to_string() const;
};

template <class T>
using Result = std::expected<T, Error>;

// A parsed JSON value with its byte offsets in the source text.
struct Member;
struct Value {
  enum class Kind { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t unsigned_number = 0;  // Kind::Unsigned: integers >= 0 that fit u64
  std::int64_t signed_number = 0;     // Kind::Signed: negative integers that fit i64
  double float_number = 0;            // Kind::Float: fractions, exponents, out-of-range integers, -0
  std::string string;                 // Kind::String, unescaped
  std::vector<Value> items;           // Kind::Array
  std::vector<Member> members;        // Kind::Object, document order, duplicates kept
  std::size_t start = 0;              // offset of the first byte
  std::size_t end = 0;                // offset just past the last byte
  // A fault in this scalar that only counts when the value is read (a number
  // out of range, a lone surrogate escape, invalid UTF-8 in a string): the
  // value of a skipped key is not checked for them, as serde skips it.
  const char* fault = nullptr;
  std::size_t fault_at = 0;

  bool is_null() const { return kind == Kind::Null; }
  bool is_object() const { return kind == Kind::Object; }
  bool is_array() const { return kind == Kind::Array; }
  bool is_string() const { return kind == Kind::String; }
  // The first member with this key, or nullptr (also for non-objects).
  const Value* find(std::string_view key) const;
};

struct Member {
  std::string key;          // unescaped
  std::size_t key_end = 0;  // offset just past the key's closing quote
  Value value;
};

// Parses a whole JSON text (blanks allowed around it, nothing else after it);
// every value is checked, including number range and string contents.
Result<Value> parse(std::string_view text);

// parse() into an nlohmann value (the bridge's argument bodies): the same
// checks, the recursion limit, and -0 kept as a float.
Result<nlohmann::json> parse_nlohmann(std::string_view text);

// Converts between the tree and nlohmann::json (duplicate keys: the last wins).
nlohmann::json to_nlohmann(const Value& v);
Value from_nlohmann(const nlohmann::json& v);

// ---------------------------------------------------------------------------
// Record description

template <class Owner, class M>
struct Field {
  using member_type = M;
  std::string_view name;
  M Owner::*member;
  bool default_when_missing;
  bool secret = false;  // errors describe a wrong value by its kind only, never quote it
};

// A field whose key must be present (std::optional members: may be missing).
template <class Owner, class M>
constexpr Field<Owner, M> field(std::string_view name, M Owner::*member) {
  return {name, member, false};
}
// A required field holding a secret (password, token, key): a wrong value is
// reported by its kind alone ("invalid type: integer, expected a string").
template <class Owner, class M>
constexpr Field<Owner, M> secret_field(std::string_view name, M Owner::*member) {
  return {name, member, false, true};
}
// A field whose missing key keeps the member's initial value.
template <class Owner, class M>
constexpr Field<Owner, M> field_or_default(std::string_view name, M Owner::*member) {
  return {name, member, true};
}

template <class Owner, class... Fields>
struct RecordDesc {
  std::string_view name;  // used in "struct NAME with K elements"
  std::tuple<Fields...> fields;
};

template <class Owner, class... Fields>
constexpr RecordDesc<Owner, Fields...> record(std::string_view name, Fields... fields) {
  return {name, std::tuple<Fields...>(fields...)};
}

template <class T>
concept JsonRecord = requires { json_record(std::type_identity<T>{}); };

// An enumeration read and written as one fixed text per value. Declare, in
// the enumeration's namespace, a function returning the texts indexed by the
// values (which must run 0..N-1):
//   constexpr std::array<std::string_view, 2> json_enum(std::type_identity<Mode>) { return {"a", "b"}; }
// Any other text fails with "unknown variant `x`, expected one of `a`, `b`".
template <class T>
concept JsonEnum = std::is_enum_v<T> && requires { json_enum(std::type_identity<T>{}); };

// The JSON text of an enumeration value.
template <JsonEnum T>
constexpr std::string_view enum_text(T value) {
  return json_enum(std::type_identity<T>{})[static_cast<std::size_t>(value)];
}

// ---------------------------------------------------------------------------
// Binder internals (used by the templates below).

namespace detail {

// State of one read: the source text (empty when the value came from an
// nlohmann::json value) and the first error met.
struct Context {
  std::string_view text;
  bool has_text = false;
  bool secret = false;  // reading a secret field: messages leave its value out
  std::optional<Error> error;

  // Records the first error; `offset` locates it in `text` when there is one. Returns false.
  bool fail(std::string message, std::optional<std::size_t> offset);
};

bool invalid_type(const Value& v, std::string_view expected, Context& c);
// Fails with the first deferred fault in `v` (and, when `deep`, in its items).
bool check_fault(const Value& v, Context& c, bool deep);
bool read_string(std::string& out, const Value& v, Context& c);
bool read_bool(bool& out, const Value& v, Context& c);
bool read_f64(double& out, const Value& v, Context& c);
bool read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected, const Value& v, Context& c);
bool read_signed(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view expected, const Value& v,
                 Context& c);
// Checks that `v` is an array ("a sequence") before the elements are read.
bool expect_sequence(const Value& v, Context& c);
// Checks that `v` is an object ("a map") before its members are read.
bool expect_map(const Value& v, Context& c);
// Finds the index of `v`'s text among `texts`.
bool read_enum_index(std::size_t& out, const std::string_view* texts, std::size_t count, const Value& v, Context& c);

struct FieldSlot {
  std::string_view name;
  bool required;   // a missing key fails with "missing field"
  bool defaulted;  // a missing key or array position keeps the initial value
  bool secret;     // messages never quote the value
  bool (*read)(void* record, const Value& v, Context& c);
};

struct RecordTable {
  std::string_view name;
  const FieldSlot* fields;
  std::size_t count;
};

// Reads an object or array form into `record` by the table.
bool read_record(const RecordTable& table, void* record, const Value& v, Context& c);

template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;
template <class T>
inline constexpr bool is_vector = false;
template <class T, class A>
inline constexpr bool is_vector<std::vector<T, A>> = true;
template <class T>
inline constexpr bool is_string_map = false;
template <class T, class C, class A>
inline constexpr bool is_string_map<std::map<std::string, T, C, A>> = true;

template <class T>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

template <class T>
bool read_into(T& out, const Value& v, Context& c);

template <JsonRecord T>
const RecordTable& record_table();

template <class T>
bool read_into(T& out, const Value& v, Context& c) {
  if (v.fault != nullptr && !check_fault(v, c, false)) return false;
  if constexpr (std::is_same_v<T, std::string>) {
    return read_string(out, v, c);
  } else if constexpr (std::is_same_v<T, bool>) {
    return read_bool(out, v, c);
  } else if constexpr (std::is_floating_point_v<T>) {
    double d = 0;
    if (!read_f64(d, v, c)) return false;
    out = static_cast<T>(d);
    return true;
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    std::uint64_t u = 0;
    if (!read_unsigned(u, std::numeric_limits<T>::max(), integer_name<T>(), v, c)) return false;
    out = static_cast<T>(u);
    return true;
  } else if constexpr (std::is_integral_v<T>) {
    std::int64_t i = 0;
    if (!read_signed(i, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), integer_name<T>(), v, c))
      return false;
    out = static_cast<T>(i);
    return true;
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    if (!check_fault(v, c, true)) return false;
    out = to_nlohmann(v);
    return true;
  } else if constexpr (is_optional<T>) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    typename T::value_type inner{};
    if (!read_into(inner, v, c)) return false;
    out = std::move(inner);
    return true;
  } else if constexpr (is_vector<T>) {
    if (!expect_sequence(v, c)) return false;
    T list;
    list.reserve(v.items.size());
    for (const Value& item : v.items) {
      typename T::value_type element{};
      if (!read_into(element, item, c)) return false;
      list.push_back(std::move(element));
    }
    out = std::move(list);
    return true;
  } else if constexpr (is_string_map<T>) {
    if (!expect_map(v, c)) return false;
    T map;
    for (const Member& m : v.members) {
      typename T::mapped_type element{};
      if (!read_into(element, m.value, c)) return false;
      map.insert_or_assign(m.key, std::move(element));
    }
    out = std::move(map);
    return true;
  } else if constexpr (JsonEnum<T>) {
    constexpr auto texts = json_enum(std::type_identity<T>{});
    std::size_t k = 0;
    if (!read_enum_index(k, texts.data(), texts.size(), v, c)) return false;
    out = static_cast<T>(k);
    return true;
  } else if constexpr (JsonRecord<T>) {
    return read_record(record_table<T>(), &out, v, c);
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON reading rule");
  }
}

template <class T>
inline constexpr auto desc_of = json_record(std::type_identity<T>{});

template <class T, std::size_t I>
bool read_field(void* record, const Value& v, Context& c) {
  constexpr auto f = std::get<I>(desc_of<T>.fields);
  return read_into(static_cast<T*>(record)->*(f.member), v, c);
}

template <class T, std::size_t... I>
constexpr auto make_slots(std::index_sequence<I...>) {
  return std::array<FieldSlot, sizeof...(I)>{
      FieldSlot{std::get<I>(desc_of<T>.fields).name,
                !std::get<I>(desc_of<T>.fields).default_when_missing &&
                    !is_optional<typename std::tuple_element_t<I, decltype(desc_of<T>.fields)>::member_type>,
                std::get<I>(desc_of<T>.fields).default_when_missing, std::get<I>(desc_of<T>.fields).secret,
                &read_field<T, I>}...};
}

template <JsonRecord T>
const RecordTable& record_table() {
  static constexpr auto slots =
      make_slots<T>(std::make_index_sequence<std::tuple_size_v<decltype(desc_of<T>.fields)>>());
  static constexpr RecordTable table{desc_of<T>.name, slots.data(), slots.size()};
  return table;
}

// Writing: records become objects in declared order; absent optionals null;
// a NaN or infinite float null.
template <class T>
nlohmann::ordered_json write_value(const T& v) {
  if constexpr (is_optional<T>) {
    return v ? write_value(*v) : nlohmann::ordered_json(nullptr);
  } else if constexpr (is_vector<T>) {
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    for (const auto& item : v) a.push_back(write_value(item));
    return a;
  } else if constexpr (is_string_map<T>) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    for (const auto& [key, item] : v) o[key] = write_value(item);
    return o;
  } else if constexpr (JsonEnum<T>) {
    return nlohmann::ordered_json(std::string(enum_text(v)));
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return nlohmann::ordered_json(v);
  } else if constexpr (JsonRecord<T>) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    std::apply([&](const auto&... f) { ((o[std::string(f.name)] = write_value(v.*(f.member))), ...); },
               desc_of<T>.fields);
    return o;
  } else if constexpr (std::is_floating_point_v<T>) {
    const double d = static_cast<double>(v);
    return d - d == 0 ? nlohmann::ordered_json(d) : nlohmann::ordered_json(nullptr);
  } else {
    return nlohmann::ordered_json(v);
  }
}

}  // namespace detail
// ---------------------------------------------------------------------------
// Reading and writing

// Reads T from a whole JSON text the way a file is read: blanks around the
// value, "trailing characters" for anything after it; errors carry positions.
template <class T>
Result<T> read(std::string_view text);

// Reads T from an already parsed value (a command argument): no positions, an
// array form with extra values fails with "invalid length N, expected fewer
// elements in array".
template <class T>
Result<T> from_json(const nlohmann::json& value);

namespace detail {
// Parses the first value of `text`; `rest` is the offset just past it.
Result<Value> parse_prefix(std::string_view text);
// The "trailing characters" check after the value read from `text`.
std::optional<Error> check_trailing(std::string_view text, std::size_t rest);
// Parses the array that `text` begins with element by element, calling `each`
// with every element as soon as it is parsed (false from `each` stops the
// parse, and the caller reports its own error). `rest` is the offset past it.
std::optional<Error> parse_array_items(std::string_view text, const std::function<bool(const Value&)>& each,
                                       std::size_t& rest);
// Whether the first non-blank character of `text` opens an array.
bool starts_array(std::string_view text);
}  // namespace detail

// Reads T from a subtree of a parsed text (`text` is that text, for positions).
template <class T>
Result<T> read_tree(const Value& v, std::string_view text);

namespace detail {
// Binds `v` to a T; `text` is the source for positions (nullopt: none).
template <class T>
Result<T> bind(const Value& v, std::optional<std::string_view> text) {
  Context c;
  if (text) {
    c.text = *text;
    c.has_text = true;
  }
  T out{};
  if (!read_into(out, v, c)) return std::unexpected(std::move(*c.error));
  return out;
}
}  // namespace detail

template <class T>
Result<T> read(std::string_view text) {
  if constexpr (detail::is_vector<T>) {
    // Lists are parsed one element at a time, so a long file never exists
    // as a whole tree: a first pass finds syntax faults (they are reported
    // before any element's fault, as for other values), the second binds.
    if (detail::starts_array(text)) {
      std::size_t rest = 0;
      if (auto e = detail::parse_array_items(text, [](const Value&) { return true; }, rest))
        return std::unexpected(std::move(*e));
      detail::Context c;
      c.text = text;
      c.has_text = true;
      T out;
      auto e = detail::parse_array_items(
          text,
          [&](const Value& item) {
            typename T::value_type element{};
            if (!detail::read_into(element, item, c)) return false;
            out.push_back(std::move(element));
            return true;
          },
          rest);
      if (e) return std::unexpected(std::move(*e));
      if (c.error) return std::unexpected(std::move(*c.error));
      if (auto t = detail::check_trailing(text, rest)) return std::unexpected(std::move(*t));
      return out;
    }
  }
  auto tree = detail::parse_prefix(text);
  if (!tree) return std::unexpected(std::move(tree.error()));
  auto out = detail::bind<T>(*tree, text);
  if (!out) return out;
  if (auto e = detail::check_trailing(text, tree->end)) return std::unexpected(std::move(*e));
  return out;
}

template <class T>
Result<T> from_json(const nlohmann::json& value) {
  return detail::bind<T>(from_nlohmann(value), std::nullopt);
}

template <class T>
Result<T> read_tree(const Value& v, std::string_view text) {
  return detail::bind<T>(v, text);
}

// A record (or list, optional, ...) as JSON, keys in declared order.
template <class T>
nlohmann::ordered_json to_json(const T& v) {
  return detail::write_value(v);
}

// A float written the way serde does: shortest text that reads back equal,
// plain notation with ".0" for 1e-5 <= |x| < 1e16 (35 -> "35.0"), exponent
// notation otherwise ("1e16", "1.5e-7"); NaN and infinities -> "null".
std::string write_f64(double x);

// Writes a JSON string literal: quotation mark, backslash and control
// characters escaped (short forms for \b \f \n \r \t, others \u00xx);
// everything else unescaped; invalid UTF-8 becomes U+FFFD.
void write_string(std::string& out, std::string_view s);

// Pretty form: 2-blank indent, "key": value, empty containers as [] / {},
// no final line break; floats by write_f64.
std::string pretty(const nlohmann::ordered_json& v);
// Appends the pretty form of `v` as it stands `depth` levels deep inside a
// pretty document (its inner lines indented accordingly), so a long list can
// be written one element at a time.
void append_pretty(std::string& out, const nlohmann::ordered_json& v, int depth);
std::string pretty(const nlohmann::json& v);
// Compact form (no blanks); floats by write_f64.
std::string compact(const nlohmann::ordered_json& v);
std::string compact(const nlohmann::json& v);

}  // namespace kvr::util::json
