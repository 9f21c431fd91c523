// Binding of a command's JSON arguments to typed values. Each parameter is read
// from its lower-camel-case key with the strict record reader; failures carry
// the text the page receives:
//   invalid args `KEY` for command `NAME`: command NAME missing required key KEY
//   invalid args `KEY` for command `NAME`: <reader message, no position>
#pragma once

#include "util/json_reader.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kvr::lib {

class Args {
 public:
  // `args` is the call's argument value and must outlive this object; a value
  // that is not an object has no keys.
  Args(std::string_view command, const nlohmann::json& args) : command_(command), args_(args) {}

  // The value of `key` read as T (any type the record reader reads: text, bool,
  // integers, double, nlohmann::json, records, vectors and optionals of them).
  // A missing key fails with the missing-key text; a null is a value like any
  // other and fails with the reader's type message unless T takes null.
  template <class T>
  std::expected<T, std::string> required(std::string_view key) const {
    const nlohmann::json* v = find(key);
    if (v == nullptr) return std::unexpected(missing(key));
    return read<T>(key, *v);
  }

  // The value of `key` read as T, or nullopt when the key is missing or null.
  template <class T>
  std::expected<std::optional<T>, std::string> optional(std::string_view key) const {
    const nlohmann::json* v = find(key);
    if (v == nullptr || v->is_null()) return std::optional<T>();
    auto r = read<T>(key, *v);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::optional<T>(std::move(*r));
  }

  const std::string& command() const { return command_; }
  const nlohmann::json& raw() const { return args_; }

  // The argument error texts, for bodies that check a value themselves.
  std::string missing(std::string_view key) const;
  std::string invalid(std::string_view key, std::string_view cause) const;

 private:
  // The value of `key`; nullptr when the key is absent.
  const nlohmann::json* find(std::string_view key) const;

  template <class T>
  std::expected<T, std::string> read(std::string_view key, const nlohmann::json& v) const {
    if constexpr (std::is_same_v<T, nlohmann::json>) {
      return v;
    } else if constexpr (util::json::detail::is_vector<T>) {
      // A list (the long arguments) is bound one element at a time: beside
      // the call's tree, only one element at a time is copied into the
      // reader's own tree form.
      if (!v.is_array()) return read_whole<T>(key, v);
      T out;
      out.reserve(v.size());
      for (const nlohmann::json& item : v) {
        auto r = read_whole<typename T::value_type>(key, item);
        if (!r) return std::unexpected(std::move(r.error()));
        out.push_back(std::move(*r));
      }
      return out;
    } else {
      return read_whole<T>(key, v);
    }
  }

  template <class T>
  std::expected<T, std::string> read_whole(std::string_view key, const nlohmann::json& v) const {
    auto r = util::json::from_json<T>(v);
    if (!r) return std::unexpected(invalid(key, r.error().message));
    return std::move(*r);
  }

  std::string command_;
  const nlohmann::json& args_;
};

}  // namespace kvr::lib
