// One call from the page: a command name, its JSON arguments and the channel
// on which it is answered exactly once.
#pragma once

#include "lib/app_handle.h"
#include "lib/cancel_token.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <string>

namespace kvr::lib {

// The answer of a command: a JSON value (keys in the order the command writes
// them), or the error text the page shows.
using CommandResult = std::expected<nlohmann::ordered_json, std::string>;
using Responder = std::function<void(CommandResult)>;

struct Invoke {
  std::string name;
  nlohmann::json args = nlohmann::json::object();  // the call's argument object
  Responder respond;                               // call exactly once
  AppHandlePtr app;                                // never null
  CancelToken cancel;                              // set when the caller gives up on the call
};

}  // namespace kvr::lib
