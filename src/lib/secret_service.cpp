#include "lib/secret_service.h"

#include "util/setting.h"

#include <dlfcn.h>
#include <fmt/format.h>
#include <libsecret/secret.h>

#include <condition_variable>
#include <mutex>
#include <thread>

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
  decltype(&::secret_service_lookup_sync) lookup = nullptr;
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
    bind(a.lookup, "secret_service_lookup_sync");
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
};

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

std::expected<std::optional<std::string>, std::string> lookup_mail_secret(std::string_view ref,
                                                                          std::optional<std::string_view> folder) {
  const Attributes attrs(ref, std::nullopt, folder);
  return bounded_call([&](const SecretApi& api, SecretService* service, GCancellable* c, GError** error) {
    SecretValue* value = api.lookup(service, &kMailSchema, attrs.table(), c, error);
    if (value == nullptr) return std::optional<std::string>();
    gsize length = 0;
    const gchar* bytes = api.value_get(value, &length);
    std::string out(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0);
    api.value_unref(value);
    return std::optional<std::string>(std::move(out));
  });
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

}  // namespace kvr::lib
