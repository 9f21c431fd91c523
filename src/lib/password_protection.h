// Mail passwords at rest. Where a Secret Service answers (lib/secret_service.h)
// the password is kept there and servers.json holds a reference,
// "kvr-keyring:v1:" and the item's random id. Where none answers, the password
// is sealed with AES-256-GCM under a random per-user key kept in
// `password.key` (0600) in the 0700 data directory: "kvr-protected:v1:"
// followed by Base64 of nonce (12 bytes), ciphertext and tag (16 bytes).
// Neither form is ever taken for a plain password. Anyone who can read the
// user's files can read the key file: it guards against a copied or shown
// servers.json only, which is why the Secret Service comes first.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kvr::lib {

inline constexpr std::string_view kProtectedPrefix = "kvr-protected:v1:";
inline constexpr std::string_view kKeyringPrefix = "kvr-keyring:v1:";

// True when `value` carries the protected form's mark.
bool is_protected_password(std::string_view value);

// The protected form of `password` (an empty password stays empty). Creates
// the key file in `data_dir` on first use. Errors name the key file's fault.
std::expected<std::string, std::string> protect_password(const std::filesystem::path& data_dir,
                                                         std::string_view password);

// The password behind a protected value; a value without the mark is a plain
// password and comes back unchanged. Fails when the key is missing or the
// value does not decrypt under it (a file copied from another user).
std::expected<std::string, std::string> unprotect_password(const std::filesystem::path& data_dir,
                                                           std::string_view value);

// True when `value` is a reference to a Secret Service item.
bool is_keyring_reference(std::string_view value);

// A stored password value (plain, sealed with the key file, or a reference)
// and the account it belongs to, as servers.json holds them.
struct StoredPassword {
  std::string account_id;
  std::string value;
};

// What opening a stored value gave: the password, and whether a locked
// keyring withheld it (the password is then empty but not the account's).
struct OpenedPassword {
  std::string password;
  bool keyring_locked = false;
};

// The password behind a stored value. An unreadable one (a reference whose
// item is missing or locked or whose service does not answer, a sealed value
// the key does not open) gives an empty password and a WARN line naming the
// account and the cause. Never asks to unlock a keyring.
OpenedPassword open_stored_password(const std::filesystem::path& data_dir, const StoredPassword& stored);

// Turns the plain passwords of one save into stored values. `previous` is
// what the file held before, in file order: an account's reference is reused
// (and its item changed only when the password did), and a value that cannot
// be read now, or that a load of this process could not read, is kept for an
// account that comes back with an empty password, so a load that could not
// read it never erases it (also once the keyring is unlocked meanwhile). Call `protect` for the
// accounts in list order, write the file, then `finish`.
class PasswordSaver {
 public:
  PasswordSaver(std::filesystem::path data_dir, std::vector<StoredPassword> previous);
  // The value to write for `account_id`'s `password`. Errors name the fault.
  std::expected<std::string, std::string> protect(std::string_view account_id, std::string_view password);
  // After the file was written: removes this folder's items that no account
  // refers to any more, and the key file once no value needs it. Failures
  // are logged only (the file is saved).
  void finish();
  // When the file was not written: removes the items this save made.
  void abandon();

 private:
  bool keyring();
  bool unreadable_now(const StoredPassword& old);

  std::filesystem::path dir_;
  std::vector<StoredPassword> previous_;
  std::vector<bool> taken_;
  std::vector<std::string> written_;
  std::vector<std::string> created_;  // references of items this save made
  bool keyring_decided_ = false;
  bool keyring_ = false;  // a Secret Service answers and takes the passwords
  bool keyring_locked_ = false;  // it answers, but its collection is locked
};

}  // namespace kvr::lib
