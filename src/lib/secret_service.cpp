#include "lib/secret_service.h"

#include "util/setting.h"

#include <dlfcn.h>
#include <fmt/format.h>
// The item-path calls: a lookup by paths reads a locked item as locked
// instead of prompting for it.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#ifndef KVR_SECRET_SONAME
#error "KVR_SECRET_SONAME names the libsecret to open"
#endif

namespace kvr::lib {

namespace {

util::Setting<SecretServiceTimeouts> g_timeouts;

// The libsecret functions used here, looked up once; null when the library
// cannot be opened (then no service counts as answering).
struct SecretApi {
  decltype(&::secret_service_get_sync) get_service = nullptr;
  decltype(&::secret_service_store_sync) store = nullptr;
  decltype(&::secret_service_search_for_dbus_paths_sync) search_paths = nullptr;
  decltype(&::secret_service_get_secret_for_dbus_path_sync) secret_at = nullptr;
  decltype(&::secret_service_unlock_dbus_paths_sync) unlock_paths = nullptr;
  decltype(&::secret_collection_for_alias_sync) collection_for_alias = nullptr;
  decltype(&::secret_collection_get_locked) collection_locked = nullptr;
  decltype(&::secret_service_clear_sync) clear = nullptr;
  decltype(&::secret_value_new) value_new = nullptr;
  decltype(&::secret_value_get) value_get = nullptr;
  decltype(&::secret_value_unref) value_unref = nullptr;
};

const SecretApi* secret_api() {
  static const SecretApi* api = []() -> const SecretApi* {
    void* lib = ::dlopen(KVR_SECRET_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return nullptr;
    static SecretApi a;
    bool ok = true;
    auto bind = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
      ok = ok && fn != nullptr;
    };
    bind(a.get_service, "secret_service_get_sync");
    bind(a.store, "secret_service_store_sync");
    bind(a.search_paths, "secret_service_search_for_dbus_paths_sync");
    bind(a.secret_at, "secret_service_get_secret_for_dbus_path_sync");
    bind(a.unlock_paths, "secret_service_unlock_dbus_paths_sync");
    bind(a.collection_for_alias, "secret_collection_for_alias_sync");
    bind(a.collection_locked, "secret_collection_get_locked");
    bind(a.clear, "secret_service_clear_sync");
    bind(a.value_new, "secret_value_new");
    bind(a.value_get, "secret_value_get");
    bind(a.value_unref, "secret_value_unref");
    return ok ? &a : nullptr;
  }();
  return api;
}

const SecretSchema kMailSchema = {
    "com.brivok.kvr-desk.MailPassword",
    SECRET_SCHEMA_NONE,
    {{"ref", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {"folder", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// A GCancellable that a watchdog cancels when `limit` passes before the call
// it guards returns.
class BoundedCall {
 public:
  explicit BoundedCall(std::chrono::milliseconds limit) : cancellable_(g_cancellable_new()) {
    watchdog_ = std::thread([this, limit] {
      std::unique_lock lock(mutex_);
      if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
        timed_out_ = true;
        g_cancellable_cancel(cancellable_);
      }
    });
  }
  ~BoundedCall() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    watchdog_.join();
    g_object_unref(cancellable_);
  }
  BoundedCall(const BoundedCall&) = delete;
  BoundedCall& operator=(const BoundedCall&) = delete;

  GCancellable* cancellable() const { return cancellable_; }
  // Meaningful once the call returned.
  bool timed_out() {
    std::lock_guard lock(mutex_);
    return timed_out_;
  }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  bool timed_out_ = false;
  std::thread watchdog_;
};

// The process's answer: decided once; `service` null when none answers or a
// call timed out. Calls run one at a time under `mutex`.
struct ServiceState {
  std::mutex mutex;
  bool decided = false;
  SecretService* service = nullptr;
  std::set<std::string> locked_items;  // paths of the locked items lookups met
  bool unlock_asked = false;
};

// The one unlock request of the process, on a thread of its own. Never
// destroyed: a request still waiting on the user at exit must not block it.
struct UnlockRequest {
  std::mutex mutex;
  std::condition_variable cv;
  bool running = false;
};

UnlockRequest& unlock_request() {
  static UnlockRequest* r = new UnlockRequest;
  return *r;
}

ServiceState& state() {
  static ServiceState s;
  return s;
}

// The service under the held lock, deciding on the first call.
SecretService* service_locked(ServiceState& s) {
  if (s.decided) return s.service;
  s.decided = true;
  const SecretApi* api = secret_api();
  if (api == nullptr) return nullptr;
  BoundedCall bound(g_timeouts.get().probe);
  GError* error = nullptr;
  // Opening a session makes the service itself answer, not only the bus.
  s.service = api->get_service(SECRET_SERVICE_OPEN_SESSION, bound.cancellable(), &error);
  if (error != nullptr) g_error_free(error);
  return s.service;
}

// The error text of a failed call; a timed-out call also ends the use of
// the service in this process, so later saves do not wait again.
std::string call_error(ServiceState& s, BoundedCall& bound, GError* error) {
  std::string text;
  if (bound.timed_out()) {
    s.service = nullptr;
    text = "系统密钥环无响应（已超时）";
  } else {
    text = fmt::format("系统密钥环出错: {}", error != nullptr && error->message != nullptr ? error->message : "");
  }
  if (error != nullptr) g_error_free(error);
  return text;
}

// The attributes of one call; the table points into the texts kept here.
class Attributes {
 public:
  Attributes(std::string_view ref, std::optional<std::string_view> account, std::optional<std::string_view> folder)
      : ref_(ref), account_(account.value_or("")), folder_(folder.value_or("")) {
    g_hash_table_insert(table_, const_cast<char*>("ref"), ref_.data());
    if (account) g_hash_table_insert(table_, const_cast<char*>("account"), account_.data());
    if (folder) g_hash_table_insert(table_, const_cast<char*>("folder"), folder_.data());
  }
  ~Attributes() { g_hash_table_unref(table_); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  GHashTable* table() const { return table_; }

 private:
  std::string ref_, account_, folder_;
  GHashTable* table_ = g_hash_table_new(g_str_hash, g_str_equal);
};

// Runs `call(api, service, cancellable, &error)` with the service, under the
// lock and the call's time bound; it failed when it set the error.
template <class Call>
auto bounded_call(Call&& call)
    -> std::expected<decltype(call(std::declval<const SecretApi&>(), nullptr, nullptr, nullptr)), std::string> {
  ServiceState& s = state();
  std::lock_guard lock(s.mutex);
  SecretService* service = service_locked(s);
  if (service == nullptr) return std::unexpected(std::string("系统密钥环不可用"));
  BoundedCall bound(g_timeouts.get().call);
  GError* error = nullptr;
  auto value = call(*secret_api(), service, bound.cancellable(), &error);
  if (error != nullptr) return std::unexpected(call_error(s, bound, error));
  return value;
}

}  // namespace

bool secret_service_available() {
  ServiceState& s = state();
  std::lock_guard lock(s.mutex);
  return service_locked(s) != nullptr;
}

std::expected<void, std::string> store_mail_secret(std::string_view ref, std::string_view account_id,
                                                   std::string_view folder, std::string_view secret) {
  const Attributes attrs(ref, account_id, folder);
  const std::string label = fmt::format("Trevaqo 邮箱密码: {}", account_id);
  auto stored = bounded_call([&](const SecretApi& api, SecretService* service, GCancellable* c, GError** error) {
    SecretValue* value = api.value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    const gboolean ok = api.store(service, &kMailSchema, attrs.table(), nullptr, label.c_str(), value, c, error);
    api.value_unref(value);
    return ok != FALSE;
  });
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return std::unexpected(std::string("系统密钥环出错: 未能保存"));
  return {};
}

std::expected<MailSecretLookup, std::string> lookup_mail_secret(std::string_view ref,
                                                                std::optional<std::string_view> folder) {
  const Attributes attrs(ref, std::nullopt, folder);
  std::vector<std::string> locked_paths;
  auto found = bounded_call([&](const SecretApi& api, SecretService* service, GCancellable* c, GError** error) {
    // Searching by paths, unlike the plain lookup, never asks to unlock: a
    // load must not wait on a prompt the user may not see.
    gchar** unlocked = nullptr;
    gchar** locked = nullptr;
    MailSecretLookup out;
    if (!api.search_paths(service, &kMailSchema, attrs.table(), c, &unlocked, &locked, error)) return out;
    if (unlocked != nullptr && unlocked[0] != nullptr) {
      SecretValue* value = api.secret_at(service, unlocked[0], c, error);
      if (value != nullptr) {
        gsize length = 0;
        const gchar* bytes = api.value_get(value, &length);
        out.state = MailSecretLookup::State::found;
        out.secret.assign(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0);
        api.value_unref(value);
      }
    } else if (locked != nullptr && locked[0] != nullptr) {
      out.state = MailSecretLookup::State::locked;
      for (gchar** p = locked; *p != nullptr; ++p) locked_paths.emplace_back(*p);
    }
    g_strfreev(unlocked);
    g_strfreev(locked);
    return out;
  });
  if (found && !locked_paths.empty()) {
    ServiceState& s = state();
    std::lock_guard lock(s.mutex);
    s.locked_items.insert(locked_paths.begin(), locked_paths.end());
  }
  return found;
}

bool mail_keyring_locked() {
  auto locked = bounded_call([](const SecretApi& api, SecretService* service, GCancellable* c, GError** error) {
    SecretCollection* collection = api.collection_for_alias(service, "default", SECRET_COLLECTION_NONE, c, error);
    if (collection == nullptr) return false;
    const bool is_locked = api.collection_locked(collection) != FALSE;
    g_object_unref(collection);
    return is_locked;
  });
  return locked && *locked;
}

bool request_mail_keyring_unlock() {
  ServiceState& s = state();
  std::vector<std::string> paths;
  SecretService* service = nullptr;
  {
    std::lock_guard lock(s.mutex);
    if (s.unlock_asked || s.locked_items.empty() || service_locked(s) == nullptr) return false;
    s.unlock_asked = true;
    paths.assign(s.locked_items.begin(), s.locked_items.end());
    service = static_cast<SecretService*>(g_object_ref(s.service));
  }
  UnlockRequest& request = unlock_request();
  {
    std::lock_guard lock(request.mutex);
    request.running = true;
  }
  const std::chrono::milliseconds limit = g_timeouts.get().unlock;
  // Outside the service lock: the prompt may stay open for minutes while
  // other calls go on.
  std::thread([service, paths = std::move(paths), limit, &request] {
    std::vector<const gchar*> argv;
    for (const std::string& p : paths) argv.push_back(p.c_str());
    argv.push_back(nullptr);
    {
      BoundedCall bound(limit);
      GError* error = nullptr;
      gchar** unlocked = nullptr;
      (void)secret_api()->unlock_paths(service, argv.data(), bound.cancellable(), &unlocked, &error);
      g_strfreev(unlocked);
      if (error != nullptr) g_error_free(error);
    }
    g_object_unref(service);
    {
      std::lock_guard lock(request.mutex);
      request.running = false;
    }
    request.cv.notify_all();
  }).detach();
  return true;
}

std::expected<void, std::string> clear_mail_secret(std::string_view ref, std::string_view folder) {
  const Attributes attrs(ref, std::nullopt, folder);
  auto cleared = bounded_call([&](const SecretApi& api, SecretService* service, GCancellable* c, GError** error) {
    return api.clear(service, &kMailSchema, attrs.table(), c, error);
  });
  if (!cleared) return std::unexpected(cleared.error());
  return {};
}

void set_secret_service_timeouts(SecretServiceTimeouts timeouts) { g_timeouts.set(timeouts); }

bool secret_service_testing::wait_for_unlock_request(std::chrono::milliseconds limit) {
  UnlockRequest& request = unlock_request();
  std::unique_lock lock(request.mutex);
  return request.cv.wait_for(lock, limit, [&] { return !request.running; });
}

}  // namespace kvr::lib
