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

// What a lookup found: the item's secret, no item, or an item whose keyring
// is locked (its secret unreadable until the user unlocks it).
struct MailSecretLookup {
  enum class State { found, missing, locked };
  State state = State::missing;
  std::string secret;  // when found
};

// Item `ref`; with `folder`, only that folder's item. Never asks the user to
// unlock anything: a locked item is told as such. An error when the service
// failed.
std::expected<MailSecretLookup, std::string> lookup_mail_secret(
    std::string_view ref, std::optional<std::string_view> folder = std::nullopt);

// True when the collection new items go to (the "default" alias) is locked,
// so a store would need the user to unlock it first.
bool mail_keyring_locked();

// Asks the service, at most once per process, to unlock the locked items the
// lookups met (the service shows its unlock prompt where the session has a
// prompter). Returns at once: the request runs on a thread of its own and
// waits for the prompt there, so nothing a caller holds waits on the user.
// False when nothing was asked now (asked before, or nothing locked met).
bool request_mail_keyring_unlock();

// Removes `folder`'s item `ref` (none is fine).
std::expected<void, std::string> clear_mail_secret(std::string_view ref, std::string_view folder);

// How long the first answer (bus and service) and each later call may take.
struct SecretServiceTimeouts {
  std::chrono::milliseconds probe{5'000};
  std::chrono::milliseconds call{30'000};
  std::chrono::milliseconds unlock{300'000};  // the user answering the unlock prompt
};
void set_secret_service_timeouts(SecretServiceTimeouts timeouts);

namespace secret_service_testing {
// Waits (within `limit`) until the unlock request, if one was made, has ended;
// false when it is still waiting.
bool wait_for_unlock_request(std::chrono::milliseconds limit);
}  // namespace secret_service_testing

}  // namespace kvr::lib
