#include <libsecret/secret.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "platform/glib_ptr.h"
#include "platform/secrets.h"

namespace quorel::platform {
namespace {

using namespace std::chrono_literals;

// GDBus waits 25 s for a method reply by default. A credential call may run on the GTK main thread,
// so one Secret Service exchange (connect, open a session, the request, any unlock prompt) gets
// this long in all.
constexpr auto kCallLimit = 5s;

struct ValueUnref {  // libsecret keeps values in non-pageable memory and zeroes it on release
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
struct TableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using Error = std::unique_ptr<GError, ErrorFree>;

// Cancels its GCancellable once the limit has passed; the watch ends with the object.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds limit)
      : cancellable_(g_cancellable_new()), watch_([this, limit](std::stop_token stop) {
          std::mutex lock;
          std::condition_variable_any wake;
          std::unique_lock held(lock);
          wake.wait_for(held, stop, limit, [] { return false; });
          if (stop.stop_requested()) return;
          expired_ = true;
          g_cancellable_cancel(cancellable_.get());
        }) {}

  GCancellable* cancellable() const { return cancellable_.get(); }
  bool expired() const { return expired_; }

 private:
  std::unique_ptr<GCancellable, GObjectUnref> cancellable_;
  std::atomic<bool> expired_ = false;
  std::jthread watch_;  // last: stopped and joined before the cancellable goes
};

// The D-Bus replies that mean nobody provides the Secret Service, or it stopped answering.
bool unanswered(const GError* error) {
  if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FORK_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
      case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
      case G_DBUS_ERROR_SPAWN_FILE_INVALID:
      case G_DBUS_ERROR_SPAWN_NO_MEMORY:
        return true;
      default:
        return false;
    }
  }
  return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED) || g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
}

// `reaching`: the failure came while connecting to the session bus, so whatever it says, no
// service could have answered.
SecretError error_of(Error error, const Deadline& deadline, bool reaching) {
  if (deadline.expired()) {
    return {SecretFault::unreachable, "the Secret Service did not answer within " +
                                          std::to_string(std::chrono::seconds(kCallLimit).count()) + " seconds"};
  }
  if (!error) return {SecretFault::failure, "unknown error"};
  const SecretFault fault = reaching || unanswered(error.get()) ? SecretFault::unreachable : SecretFault::failure;
  // "GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: " says nothing a reader needs.
  g_dbus_error_strip_remote_error(error.get());
  return {fault, error->message != nullptr ? error->message : "unknown error"};
}

const SecretSchema& schema() {
  static const SecretSchema built = [] {
    SecretSchema s{};
    s.name = "com.quorel.app.Secret";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"username", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return built;
}

// Borrows the two texts; the table must not outlive them.
std::unique_ptr<GHashTable, TableUnref> attributes(const std::string& service, const std::string& account) {
  std::unique_ptr<GHashTable, TableUnref> table(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(table.get(), const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(table.get(), const_cast<char*>("username"), const_cast<char*>(account.c_str()));
  return table;
}

using Service = std::unique_ptr<SecretService, GObjectUnref>;

SecretResult<Service> connect(const Deadline& deadline) {
  GError* raw = nullptr;
  // Connecting first tells a missing or dead session bus apart from a bus without the service.
  std::unique_ptr<GDBusConnection, GObjectUnref> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, deadline.cancellable(), &raw));
  if (!bus) return tl::unexpected(error_of(Error(raw), deadline, true));
  Service service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, deadline.cancellable(), &raw));
  if (!service) return tl::unexpected(error_of(Error(raw), deadline, false));
  return service;
}

class SecretServiceStore final : public SecretStore {
 public:
  SecretResult<std::string> read(const std::string& service, const std::string& account) override {
    Deadline deadline(kCallLimit);
    auto connected = connect(deadline);
    if (!connected) return tl::unexpected(connected.error());
    GError* raw = nullptr;
    std::unique_ptr<SecretValue, ValueUnref> value(secret_service_lookup_sync(
        connected->get(), &schema(), attributes(service, account).get(), deadline.cancellable(), &raw));
    if (raw != nullptr) return tl::unexpected(error_of(Error(raw), deadline, false));
    if (!value) return tl::unexpected(SecretError{SecretFault::not_found, "no such item"});
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return std::string(bytes, length);
  }

  SecretResult<void> write(const std::string& service, const std::string& account, const std::string& text) override {
    Deadline deadline(kCallLimit);
    auto connected = connect(deadline);
    if (!connected) return tl::unexpected(connected.error());
    std::unique_ptr<SecretValue, ValueUnref> value(
        secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain"));
    const std::string label = service + " " + account;
    GError* raw = nullptr;
    // The default collection is the user's login keyring, kept across sessions, unlike "session".
    const gboolean stored =
        secret_service_store_sync(connected->get(), &schema(), attributes(service, account).get(), SECRET_COLLECTION_DEFAULT,
                                  label.c_str(), value.get(), deadline.cancellable(), &raw);
    if (!stored) return tl::unexpected(error_of(Error(raw), deadline, false));
    return {};
  }

  SecretResult<void> remove(const std::string& service, const std::string& account) override {
    Deadline deadline(kCallLimit);
    auto connected = connect(deadline);
    if (!connected) return tl::unexpected(connected.error());
    GError* raw = nullptr;
    const gboolean removed = secret_service_clear_sync(connected->get(), &schema(), attributes(service, account).get(),
                                                       deadline.cancellable(), &raw);
    if (raw != nullptr) return tl::unexpected(error_of(Error(raw), deadline, false));
    if (!removed) return tl::unexpected(SecretError{SecretFault::not_found, "no such item"});
    return {};
  }
};

}  // namespace

std::shared_ptr<SecretStore> system_secret_store() { return std::make_shared<SecretServiceStore>(); }

}  // namespace quorel::platform
