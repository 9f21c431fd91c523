// Mail passwords in the user's Secret Service (the login keyring on the
// session bus), through libsecret. libsecret is opened by its soname on the
// first call, so a start that never reads or saves a password does not load
// it. Every call is bounded: a bus that does not answer costs at most the
// probe's time once per process, and after a call that timed out the service
// counts as absent for the rest of the process.
//
// An item is found by its `ref` (a random id written into servers.json); it
// also carries the account's id and the data folder that wrote it, so that a
// save changes or removes only its own folder's items.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kvr::lib {

// Whether a Secret Service answers; the first call in the process decides
// (within the probe time) and later calls repeat that answer.
bool secret_service_available();

// Stores (or replaces) the item `ref` of `folder` with `secret`, labelled
// with the program's name and `account_id`.
std::expected<void, std::string> store_mail_secret(std::string_view ref, std::string_view account_id,
                                                   std::string_view folder, std::string_view secret);

// The secret of item `ref`; with `folder`, only that folder's item. nullopt
// when there is no such item; an error when the service failed.
std::expected<std::optional<std::string>, std::string> lookup_mail_secret(
    std::string_view ref, std::optional<std::string_view> folder = std::nullopt);

// Removes `folder`'s item `ref` (none is fine).
std::expected<void, std::string> clear_mail_secret(std::string_view ref, std::string_view folder);

// How long the first answer (bus and service) and each later call may take.
struct SecretServiceTimeouts {
  std::chrono::milliseconds probe{5'000};
  std::chrono::milliseconds call{30'000};  // a call may wait for an unlock prompt
};
void set_secret_service_timeouts(SecretServiceTimeouts timeouts);

}  // namespace kvr::lib
