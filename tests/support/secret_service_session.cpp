#include "support/secret_service_session.h"

#include "support/forked_child.h"
#include "support/service_env.h"

#include <gio/gio.h>

#include <cstdlib>
#include <cstring>

namespace kvr::test {

std::optional<SecretServiceInfo> secret_service_info() {
  auto env = read_service_env("secret_service.env");
  if (!env) return std::nullopt;
  auto& kv = *env;
  // A key the file lacks reads as "", so a missing address and a blank one both end in nullopt
  // below.
  SecretServiceInfo info{kv["DBUS_SESSION_BUS_ADDRESS"], kv["OTHER_DBUS_SESSION_BUS_ADDRESS"]};
  if (info.address.empty() || info.other_address.empty()) return std::nullopt;
  return info;
}

std::string in_session(const std::string& bus, const std::function<std::string()>& step) {
  // The variable is set in the child, before the step runs, so the parent's environment and its
  // bus connections stay as they were.
  ForkedChild child([&](int out, int) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
    const std::string result = step();
    // Length first: the text may hold any byte.
    ForkedChild::write_all(out, std::to_string(result.size()) + "\n" + result);
  });
  // The size line is sent after the step has returned, so these 60 seconds cover the whole step. A
  // result of "ok" arrives as "2", a newline and "ok".
  auto size = child.read_line(std::chrono::seconds(60));
  if (!size) return "child failed: " + child.wait(std::chrono::seconds(5));
  std::string result(std::stoul(*size), '\0');
  // An empty result sends nothing after its size line, so there is nothing to read.
  if (!result.empty() && !child.read(result.data(), result.size(), std::chrono::seconds(10))) {
    return "child failed: short answer";
  }
  return result;
}

namespace {

constexpr const char* kSecretsName = "org.freedesktop.secrets";
constexpr const char* kSecretsPath = "/org/freedesktop/secrets";
constexpr const char* kLoginCollection = "/org/freedesktop/secrets/collection/login";
// The password tools/services/secret_service.sh made the login keyring with.
constexpr const char* kTestKeyringPassword = "kvr-test-keyring";

// Calls `method` of the service; "" or the error's text.
std::string call_keyring(GDBusConnection* bus, const char* interface, const char* method, GVariant* args,
                         GVariant** reply = nullptr) {
  GError* error = nullptr;
  // Waits at most 10 seconds. A null result means failure, and the error's text is then prefixed
  // with the method's name.
  GVariant* r = g_dbus_connection_call_sync(bus, kSecretsName, kSecretsPath, interface, method, args, nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, &error);
  if (r == nullptr) {
    std::string text = std::string(method) + ": " + (error != nullptr ? error->message : "?");
    if (error != nullptr) g_error_free(error);
    return text;
  }
  // A caller that asks for the reply owns it and must unref it; otherwise it is released here.
  if (reply != nullptr) {
    *reply = r;
  } else {
    g_variant_unref(r);
  }
  return {};
}

GDBusConnection* step_bus(std::string& error) {
  GError* e = nullptr;
  // GLib keeps one shared connection per process for the session bus, so the address must be set
  // before the first call. The caller gets a reference and has to unref it.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
  if (bus == nullptr) {
    error = std::string("bus: ") + (e != nullptr ? e->message : "?");
    if (e != nullptr) g_error_free(e);
  }
  return bus;
}

}  // namespace

std::string lock_login_keyring() {
  std::string error;
  GDBusConnection* bus = step_bus(error);
  if (bus == nullptr) return error;
  // The "^ao" format reads the array up to a null pointer, so the last element must stay.
  const char* paths[] = {kLoginCollection, nullptr};
  error = call_keyring(bus, "org.freedesktop.Secret.Service", "Lock", g_variant_new("(^ao)", paths));
  g_object_unref(bus);
  return error;
}

std::string unlock_login_keyring() {
  std::string error;
  GDBusConnection* bus = step_bus(error);
  if (bus == nullptr) return error;
  // A plain session: the secret travels as its bytes, on this connection.
  GVariant* opened = nullptr;
  error = call_keyring(bus, "org.freedesktop.Secret.Service", "OpenSession",
                       g_variant_new("(sv)", "plain", g_variant_new_string("")), &opened);
  if (error.empty()) {
    GVariant* output = nullptr;
    const char* session = nullptr;
    // output is a new reference, but session points into opened, so opened must live until the
    // secret has been built from it.
    g_variant_get(opened, "(v&o)", &output, &session);
    // The fields are the session, the parameters, the value and its content type. A plain session
    // has no parameters, hence the empty array; the password goes without its closing zero byte.
    GVariant* secret = g_variant_new(
        "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, kTestKeyringPassword, std::strlen(kTestKeyringPassword), 1),
        "text/plain");
    // The call takes over secret, which is still floating, so it is not unreffed here.
    error = call_keyring(bus, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
                         g_variant_new("(o@(oayays))", kLoginCollection, secret));
    g_variant_unref(output);
    g_variant_unref(opened);
  }
  g_object_unref(bus);
  return error;
}

namespace {

// Runs on the connection's worker thread for every message: takes each
// method call made to the prompter (the daemon opening a prompt).
GDBusMessage* take_prompter_call(GDBusConnection* connection, GDBusMessage* message, gboolean incoming,
                                 gpointer data) {
  // The filter also sees outgoing messages, replies and signals; returning the message lets it go
  // on its way.
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
  auto* self = static_cast<std::pair<FakeUnlockPrompter::Mode, std::atomic<int>*>*>(data);
  const char* member = g_dbus_message_get_member(message);
  // Other calls to the prompter are taken as well, but a prompt is counted when it begins.
  if (member != nullptr && std::strcmp(member, "BeginPrompting") == 0) ++*self->second;
  // With never_answer no reply is sent, so the caller is left waiting.
  if (self->first == FakeUnlockPrompter::Mode::refuse) {
    GDBusMessage* reply =
        g_dbus_message_new_method_error(message, "org.freedesktop.DBus.Error.Failed", "the user cancelled");
    g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    g_object_unref(reply);
  }
  // The filter owns the message. Returning null drops it, which keeps GDBus from answering the
  // call itself with an error; the reply had to be built from it first.
  g_object_unref(message);
  return nullptr;
}

}  // namespace

FakeUnlockPrompter::FakeUnlockPrompter(Mode mode) : mode_(mode) {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  GError* e = nullptr;
  // A connection of its own: the code under test keeps the shared one.
  connection_ = g_dbus_connection_new_for_address_sync(
      address != nullptr ? address : "",
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &e);
  // connection_ stays null, which the destructor checks before it cleans up.
  if (connection_ == nullptr) {
    error_ = std::string("bus: ") + (e != nullptr ? e->message : "?");
    if (e != nullptr) g_error_free(e);
    return;
  }
  // Leaked on purpose with the process: the worker thread may still read it.
  auto* state = new std::pair<Mode, std::atomic<int>*>(mode_, &prompts_);
  // Added before the name is requested, so no call to that name can arrive ahead of the filter.
  // The state points at prompts_, so the object must stay at its address.
  filter_ = g_dbus_connection_add_filter(connection_, take_prompter_call, state, nullptr);
  GVariant* r = g_dbus_connection_call_sync(
      connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.gnome.keyring.SystemPrompter", 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, &e);
  if (r == nullptr) {
    error_ = std::string("RequestName: ") + (e != nullptr ? e->message : "?");
    if (e != nullptr) g_error_free(e);
    return;
  }
  guint32 answer = 0;
  g_variant_get(r, "(u)", &answer);
  g_variant_unref(r);
  // If another connection holds the name, the bus answers 3 (EXISTS) instead of queueing this one.
  if (answer != 1 /* PRIMARY_OWNER */) error_ = "the prompter's name is taken";
}

FakeUnlockPrompter::~FakeUnlockPrompter() {
  if (connection_ == nullptr) return;
  // The filter goes first, then the connection; closing it makes the bus release the prompter's
  // name.
  g_dbus_connection_remove_filter(connection_, filter_);
  g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  g_object_unref(connection_);
}

}  // namespace kvr::test
