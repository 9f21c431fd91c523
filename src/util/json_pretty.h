// Pretty writing straight from records, for long lists saved element by
// element: the same bytes as the pretty form of the record's JSON tree,
// without building that tree.
#pragma once

#include "util/json_reader.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace kvr::util::json {

// Appends what `append_pretty(out, to_json(v), depth)` appends, byte for
// byte, without building the JSON tree first (a long list saved element by
// element costs a tree per element otherwise).
template <class T>
void append_pretty_value(std::string& out, const T& v, int depth);

namespace detail {

inline void pretty_newline(std::string& out, int depth) {
  // A line break and the indent in one append for the usual depths.
  static constexpr std::string_view kBreak =
      "\n                                                                ";
  const auto n = static_cast<std::size_t>(2 * depth) + 1;
  if (n <= kBreak.size()) {
    out.append(kBreak.data(), n);
  } else {
    out.push_back('\n');
    out.append(n - 1, ' ');
  }
}

template <class T>
constexpr bool field_names_unique() {
  return std::apply(
      [](const auto&... f) {
        const std::array<std::string_view, sizeof...(f)> names{f.name...};
        for (std::size_t i = 0; i < names.size(); ++i)
          for (std::size_t j = i + 1; j < names.size(); ++j)
            if (names[i] == names[j]) return false;
        return true;
      },
      desc_of<T>.fields);
}

template <class T>
inline constexpr bool is_char_type = std::is_same_v<T, char> || std::is_same_v<T, signed char> ||
                                     std::is_same_v<T, unsigned char> || std::is_same_v<T, wchar_t> ||
                                     std::is_same_v<T, char8_t> || std::is_same_v<T, char16_t> ||
                                     std::is_same_v<T, char32_t>;

void append_integer(std::string& out, std::int64_t v);
void append_integer(std::string& out, std::uint64_t v);

// Mirrors write_value followed by the pretty writer, case by case.
template <class T>
void write_pretty_value(std::string& out, const T& v, int depth) {
  if constexpr (is_optional<T>) {
    if (v) write_pretty_value(out, *v, depth);
    else out += "null";
  } else if constexpr (is_vector<T>) {
    out.push_back('[');
    bool first = true;
    for (const auto& item : v) {
      if (!first) out.push_back(',');
      first = false;
      pretty_newline(out, depth + 1);
      write_pretty_value(out, item, depth + 1);
    }
    if (!first) pretty_newline(out, depth);
    out.push_back(']');
  } else if constexpr (is_string_map<T>) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, item] : v) {
      if (!first) out.push_back(',');
      first = false;
      pretty_newline(out, depth + 1);
      write_string(out, key);
      out += ": ";
      write_pretty_value(out, item, depth + 1);
    }
    if (!first) pretty_newline(out, depth);
    out.push_back('}');
  } else if constexpr (JsonEnum<T>) {
    write_string(out, enum_text(v));
  } else if constexpr (JsonRecord<T>) {
    // A repeated key would be written once by the tree and twice here.
    static_assert(field_names_unique<T>(), "a record's field names must be unique");
    out.push_back('{');
    bool first = true;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                if (!first) out.push_back(',');
                first = false;
                pretty_newline(out, depth + 1);
                write_string(out, f.name);
                out += ": ";
                write_pretty_value(out, v.*(f.member), depth + 1);
              }(),
              ...);
        },
        desc_of<T>.fields);
    if (!first) pretty_newline(out, depth);
    out.push_back('}');
  } else if constexpr (std::is_floating_point_v<T>) {
    out += write_f64(static_cast<double>(v));  // "null" when not finite, as the tree writes it
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, std::string>) {
    write_string(out, v);
  } else if constexpr (std::is_integral_v<T> && !is_char_type<T>) {
    if constexpr (std::is_signed_v<T>) append_integer(out, static_cast<std::int64_t>(v));
    else append_integer(out, static_cast<std::uint64_t>(v));
  } else {
    append_pretty(out, write_value(v), depth);
  }
}

}  // namespace detail

template <class T>
void append_pretty_value(std::string& out, const T& v, int depth) {
  detail::write_pretty_value(out, v, depth);
}


}  // namespace kvr::util::json
