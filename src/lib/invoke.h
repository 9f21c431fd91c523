// One call from the page: a command name, its JSON arguments and the channel
// on which it is answered exactly once.
#pragma once

#include "lib/app_handle.h"
#include "lib/cancel_token.h"

#include <nlohmann/json.hpp>

#include <concepts>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace kvr::lib {

// What a command answers on success: a JSON value (keys in the order the
// command writes them), or the compact text of one, written straight from
// its rows by a command whose answer is too large to build as a value first
// (the trip list). The page gets the same bytes either way.
class Answer {
 public:
  // Anything a JSON value is made of, as a command body returns it.
  template <class T>
    requires std::constructible_from<nlohmann::ordered_json, T&&> &&
             (!std::same_as<std::remove_cvref_t<T>, Answer>)
  Answer(T&& value) : value_(std::forward<T>(value)) {}
  Answer(nlohmann::ordered_json::initializer_list_t init) : value_(init) {}

  // `json_text` must be one JSON value written as text() writes values:
  // compact, keys in the answer's order, valid UTF-8.
  static Answer written(std::string json_text) {
    Answer a(nullptr);
    a.text_ = std::move(json_text);
    return a;
  }

  // The bytes the page gets: the value in compact form with ill-formed UTF-8
  // replaced, or the written text as it stands.
  std::string text() const& {
    return text_ ? *text_ : value_.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
  std::string text() && { return text_ ? std::move(*text_) : std::as_const(*this).text(); }

  // The value; a written answer is read back from its text.
  nlohmann::ordered_json value() const& { return text_ ? nlohmann::ordered_json::parse(*text_) : value_; }
  nlohmann::ordered_json value() && {
    return text_ ? nlohmann::ordered_json::parse(*text_) : std::move(value_);
  }

 private:
  nlohmann::ordered_json value_;
  std::optional<std::string> text_;
};

// The answer of a command, or the error text the page shows.
using CommandResult = std::expected<Answer, std::string>;
using Responder = std::function<void(CommandResult)>;

struct Invoke {
  std::string name;
  nlohmann::json args = nlohmann::json::object();  // the call's argument object
  Responder respond;                               // call exactly once
  AppHandlePtr app;                                // never null
  CancelToken cancel;                              // set when the caller gives up on the call
};

}  // namespace kvr::lib
