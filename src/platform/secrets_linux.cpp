#include <libsecret/secret.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/glib_ptr.h"
#include "platform/secrets.h"

namespace quorel::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One exchange with the Secret Service (connect, open a session, search, read, write, delete) gets
// this long; GDBus alone would wait 25 s for a reply.
constexpr auto kCallLimit = 5s;
// An unlock prompt waits for a person to find and type a password.
const std::chrono::seconds kPromptLimit = keyring_prompt_limit();
// While a prompt is open the service may die (gnome-keyring 42 aborts on a cancelled unlock); the
// waiting caller looks this often whether it still runs.
constexpr auto kOwnerPoll = 1s;

constexpr const char* kBusName = "org.freedesktop.secrets";

const std::string kNoService =
    "no Secret Service is running on the session bus and none can be started; install gnome-keyring or KWallet";

struct ValueUnref {  // libsecret keeps values in non-pageable memory and zeroes it on release
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
struct TableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct VariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
struct ItemsFree {
  void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};
using Error = std::unique_ptr<GError, ErrorFree>;
using Items = std::unique_ptr<GList, ItemsFree>;
using Text = SecretResult<std::string>;  // what every exchange answers; writes and deletes answer ""

std::string seconds_text(Clock::duration limit) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  return seconds % 60 == 0 ? std::to_string(seconds / 60) + " minutes" : std::to_string(seconds) + " seconds";
}

tl::unexpected<SecretError> failed(SecretFault fault, std::string cause) {
  return tl::unexpected(SecretError{fault, std::move(cause)});
}

// What a D-Bus error says of the Secret Service: nobody provides it and none can be started, it did
// not answer, or it answered with an error of its own.
SecretFault fault_of(const GError* error) {
  if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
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
        return SecretFault::absent;
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT:
      case G_DBUS_ERROR_DISCONNECTED:
        return SecretFault::unreachable;
      default:
        return SecretFault::failure;
    }
  }
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED) || g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
    return SecretFault::unreachable;
  }
  return SecretFault::failure;
}

// `reaching`: the failure came while connecting to the session bus, so whatever it says, no
// service could have answered.
SecretError error_of(Error error, bool reaching) {
  if (!error) return {SecretFault::failure, "unknown error"};
  const SecretFault fault = reaching ? SecretFault::absent : fault_of(error.get());
  // "GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: " says nothing a reader needs.
  g_dbus_error_strip_remote_error(error.get());
  return {fault, error->message != nullptr ? error->message : "unknown error"};
}

SecretSchema make_schema(SecretSchemaFlags flags) {
  SecretSchema s{};
  s.name = "com.quorel.app.Secret";
  s.flags = flags;
  s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
  s.attributes[1] = {"username", SECRET_SCHEMA_ATTRIBUTE_STRING};
  return s;
}

// Items are stored with the schema's name; they are found by the pair alone. gnome-keyring keeps
// the schema name out of what a locked keyring can be searched by, so a search that names it finds
// nothing there, and a locked keyring would look empty instead of asking to be unlocked.
const SecretSchema& schema() {
  static const SecretSchema built = make_schema(SECRET_SCHEMA_NONE);
  return built;
}
const SecretSchema& search_schema() {
  static const SecretSchema built = make_schema(SECRET_SCHEMA_DONT_MATCH_NAME);
  return built;
}

// Borrows the two texts; the table must not outlive them.
std::unique_ptr<GHashTable, TableUnref> attributes(const std::string& service, const std::string& account) {
  std::unique_ptr<GHashTable, TableUnref> table(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(table.get(), const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(table.get(), const_cast<char*>("username"), const_cast<char*>(account.c_str()));
  return table;
}

// A call to the message bus itself, answered within `limit`.
std::unique_ptr<GVariant, VariantUnref> ask_bus(GDBusConnection* bus, const char* method, GVariant* arguments,
                                                const GVariantType* answer, Clock::duration limit, GCancellable* cancellable,
                                                GError** error) {
  const auto milliseconds = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
  return std::unique_ptr<GVariant, VariantUnref>(g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, arguments, answer,
      G_DBUS_CALL_FLAGS_NONE, milliseconds, cancellable, error));
}

// The unique name that owns the Secret Service now: empty when nobody does, none when the bus did
// not say.
std::optional<std::string> service_owner(GDBusConnection* bus, GCancellable* cancellable) {
  GError* raw = nullptr;
  auto reply = ask_bus(bus, "GetNameOwner", g_variant_new("(s)", kBusName), G_VARIANT_TYPE("(s)"), kOwnerPoll, cancellable, &raw);
  Error error(raw);
  if (reply) {
    const gchar* name = nullptr;
    g_variant_get(reply.get(), "(&s)", &name);
    return std::string(name);
  }
  if (g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) return std::string();
  return std::nullopt;
}

// Whether the bus could start a Secret Service on demand (a service file names it).
SecretResult<bool> activatable(GDBusConnection* bus, GCancellable* cancellable) {
  GError* raw = nullptr;
  auto reply = ask_bus(bus, "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"), kCallLimit, cancellable, &raw);
  if (!reply) return tl::unexpected(error_of(Error(raw), true));
  GVariantIter* names = nullptr;
  g_variant_get(reply.get(), "(as)", &names);
  bool found = false;
  const gchar* name = nullptr;
  while (g_variant_iter_loop(names, "&s", &name)) found = found || std::string_view(name) == kBusName;
  g_variant_iter_free(names);
  return found;
}

// What a caller and the thread doing its exchange share. The thread may outlive the caller's wait
// (a library call that never returns), so each owns it jointly and nothing else is shared.
struct Job {
  std::mutex lock;
  std::condition_variable changed;
  Clock::time_point deadline = Clock::now() + kCallLimit;
  bool prompting = false;
  std::string owner;    // the unique name of the service the exchange talks to, once known
  bool gone = false;    // that service left the bus while the caller waited
  // The caller stopped waiting and answered that the call failed: whatever the person answers to a
  // prompt still up, the exchange must not store or delete anything after that.
  bool abandoned = false;
  std::optional<Text> outcome;
  GPtr<GCancellable> cancellable{g_cancellable_new()};
  GPtr<GDBusConnection> bus;  // set once connected, read by the waiting caller

  void finish(Text result) {
    {
      std::lock_guard held(lock);
      outcome.emplace(std::move(result));
    }
    changed.notify_all();
  }
};

// The exchange's side of a job: the session it opened and the steps that may prompt.
class Exchange {
 public:
  explicit Exchange(std::shared_ptr<Job> job) : job_(std::move(job)) {}

  GCancellable* cancellable() const { return job_->cancellable.get(); }

  // Connects to the session bus and a fresh session with the Secret Service. A fresh one each time,
  // so a service that died and came back is met as it is now.
  SecretResult<SecretService*> connect() {
    GError* raw = nullptr;
    GPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable(), &raw));
    if (!bus) return tl::unexpected(error_of(Error(raw), true));
    // Asked first, so a desktop without any keyring is told so at once, not after a time-out.
    auto owner = service_owner(bus.get(), cancellable());
    if (owner && owner->empty()) {
      auto can_start = activatable(bus.get(), cancellable());
      if (!can_start) return tl::unexpected(can_start.error());
      if (!*can_start) return failed(SecretFault::absent, kNoService);
    }
    service_.reset(secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, cancellable(), &raw));
    if (!service_) return tl::unexpected(error_of(Error(raw), false));
    // Opening the session started the service if it was not running: its name is known now.
    owner = service_owner(bus.get(), cancellable());
    {
      std::lock_guard held(job_->lock);
      job_->owner = owner.value_or("");
      job_->bus = std::move(bus);
    }
    return service_.get();
  }

  // Unlocks `objects` (items or collections), showing the desktop's unlock prompt; the caller waits
  // for a person meanwhile. A dismissed prompt leaves them locked.
  SecretResult<void> unlock(GList* objects) {
    move_deadline(true, kPromptLimit);
    GError* raw = nullptr;
    GList* unlocked = nullptr;
    const gint count = secret_service_unlock_sync(service_.get(), objects, cancellable(), &unlocked, &raw);
    g_list_free_full(unlocked, g_object_unref);
    move_deadline(false, kCallLimit);
    if (raw != nullptr) return tl::unexpected(error_of(Error(raw), false));
    if (count == 0) return failed(SecretFault::locked, "the keyring is locked and its unlock prompt was dismissed");
    std::lock_guard held(job_->lock);
    if (job_->abandoned) return failed(SecretFault::unreachable, "the keyring was unlocked after the caller stopped waiting");
    return {};
  }

  // Runs a step that asks the user for a new keyring's password; the caller waits for a person.
  template <class Step>
  auto prompted(Step step) {
    move_deadline(true, kPromptLimit);
    auto result = step();
    move_deadline(false, kCallLimit);
    return result;
  }

 private:
  void move_deadline(bool prompting, Clock::duration limit) {
    {
      std::lock_guard held(job_->lock);
      job_->prompting = prompting;
      job_->deadline = Clock::now() + limit;
    }
    job_->changed.notify_all();
  }

  std::shared_ptr<Job> job_;
  GPtr<SecretService> service_;
};

// Finds the items kept under the pair (every one, or the first) and unlocks those that are locked,
// through the desktop's unlock prompt: a locked item can be neither read nor deleted.
SecretResult<void> unlock_found(Exchange& exchange, SecretService* service, GHashTable* pair, bool all, bool may_prompt) {
  GError* raw = nullptr;
  Items items(secret_service_search_sync(service, &search_schema(), pair, all ? SECRET_SEARCH_ALL : SECRET_SEARCH_NONE,
                                         exchange.cancellable(), &raw));
  if (raw != nullptr) return tl::unexpected(error_of(Error(raw), false));
  if (!items) return tl::unexpected(SecretError{SecretFault::not_found, "no such item"});
  Items locked;
  for (GList* at = items.get(); at != nullptr; at = at->next) {
    if (secret_item_get_locked(SECRET_ITEM(at->data))) locked.reset(g_list_prepend(locked.release(), g_object_ref(at->data)));
  }
  if (locked && !may_prompt) return failed(SecretFault::locked, "the keyring is locked");
  if (locked) return exchange.unlock(locked.get());
  return {};
}

Text read_value(Exchange& exchange, const std::string& service_name, const std::string& account) {
  auto service = exchange.connect();
  if (!service) return tl::unexpected(service.error());
  const auto pair = attributes(service_name, account);
  if (auto found = unlock_found(exchange, *service, pair.get(), false, false); !found) {
    return tl::unexpected(found.error());
  }
  GError* raw = nullptr;
  std::unique_ptr<SecretValue, ValueUnref> value(
      secret_service_lookup_sync(*service, &search_schema(), pair.get(), exchange.cancellable(), &raw));
  if (raw != nullptr) return tl::unexpected(error_of(Error(raw), false));
  if (!value) return tl::unexpected(SecretError{SecretFault::not_found, "no such item"});
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  return std::string(bytes, length);
}

// The default collection is the user's login keyring, kept across sessions, unlike "session";
// none when the service has none yet. Unlocked through the desktop's prompt when locked.
SecretResult<GPtr<SecretCollection>> unlocked_default(Exchange& exchange, SecretService* service) {
  GError* raw = nullptr;
  GPtr<SecretCollection> collection(secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                     SECRET_COLLECTION_NONE, exchange.cancellable(), &raw));
  if (raw != nullptr) return tl::unexpected(error_of(Error(raw), false));
  if (collection && secret_collection_get_locked(collection.get())) {
    GList one{collection.get(), nullptr, nullptr};
    if (auto unlocked = exchange.unlock(&one); !unlocked) return tl::unexpected(unlocked.error());
  }
  return collection;
}

Text unlock_default(Exchange& exchange) {
  auto service = exchange.connect();
  if (!service) return tl::unexpected(service.error());
  if (auto collection = unlocked_default(exchange, *service); !collection) return tl::unexpected(collection.error());
  return std::string();
}

Text write_value(Exchange& exchange, const std::string& service_name, const std::string& account, SecretValue* value) {
  auto service = exchange.connect();
  if (!service) return tl::unexpected(service.error());
  auto collection = unlocked_default(exchange, *service);
  if (!collection) return tl::unexpected(collection.error());
  GError* raw = nullptr;
  const std::string label = service_name + " " + account;
  const auto store = [&] {
    return secret_service_store_sync(*service, &schema(), attributes(service_name, account).get(), SECRET_COLLECTION_DEFAULT,
                                     label.c_str(), value, exchange.cancellable(), &raw);
  };
  // Without a default collection the service first asks for a new keyring's password.
  const gboolean stored = *collection ? store() : exchange.prompted(store);
  if (!stored) return tl::unexpected(error_of(Error(raw), false));
  return std::string();
}

Text remove_value(Exchange& exchange, const std::string& service_name, const std::string& account) {
  auto service = exchange.connect();
  if (!service) return tl::unexpected(service.error());
  const auto pair = attributes(service_name, account);
  if (auto found = unlock_found(exchange, *service, pair.get(), true, true); !found) return tl::unexpected(found.error());
  GError* raw = nullptr;
  const gboolean removed = secret_service_clear_sync(*service, &search_schema(), pair.get(), exchange.cancellable(), &raw);
  if (raw != nullptr) return tl::unexpected(error_of(Error(raw), false));
  if (!removed) return tl::unexpected(SecretError{SecretFault::not_found, "no such item"});
  return std::string();
}

class SecretServiceStore final : public SecretStore {
 public:
  SecretResult<std::string> read(const std::string& service, const std::string& account) override {
    return run([service, account](Exchange& exchange) { return read_value(exchange, service, account); });
  }

  SecretResult<void> write(const std::string& service, const std::string& account, const std::string& text) override {
    // The exchange holds the value in libsecret's own memory, not a copy of the text: it may wait
    // minutes behind a prompt.
    std::shared_ptr<SecretValue> value(secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain"),
                                       ValueUnref());
    auto done = run([service, account, value](Exchange& exchange) { return write_value(exchange, service, account, value.get()); });
    if (!done) return tl::unexpected(done.error());
    return {};
  }

  SecretResult<void> remove(const std::string& service, const std::string& account) override {
    auto done = run([service, account](Exchange& exchange) { return remove_value(exchange, service, account); });
    if (!done) return tl::unexpected(done.error());
    return {};
  }

  void ask_to_unlock() override {
    if (unlocking_->exchange(true)) return;
    try {
      // Waited for on a thread of its own: the prompt may stay up for minutes.
      std::thread([unlocking = unlocking_] {
        (void)run(unlock_default);
        unlocking->store(false);
      }).detach();
    } catch (const std::system_error&) {
      unlocking_->store(false);
    }
  }

 private:
  // Runs the exchange on a thread of its own and waits for it within its bound: kCallLimit, or
  // kPromptLimit while an unlock prompt is open. A library call that never returns (a prompt whose
  // service died) keeps only that thread; the caller has its answer on time.
  static Text run(std::function<Text(Exchange&)> work) {
    auto job = std::make_shared<Job>();
    try {
      std::thread([job, work = std::move(work)] {
        Exchange exchange(job);
        try {
          job->finish(work(exchange));
        } catch (const std::exception& error) {
          job->finish(tl::unexpected(SecretError{SecretFault::failure, error.what()}));
        }
      }).detach();
    } catch (const std::system_error& error) {
      return tl::unexpected(SecretError{SecretFault::failure, error.what()});
    }
    auto outcome = await(*job);
    if (outcome) return std::move(*outcome);
    bool prompting = false;
    {
      std::lock_guard held(job->lock);
      prompting = job->prompting && !job->gone;
    }
    // An unanswered prompt stays up for the person to answer later, which then unlocks the keyring
    // for the next try: cancelling it makes gnome-keyring 42 abort (gkd-secret-unlock.c).
    if (!prompting) g_cancellable_cancel(job->cancellable.get());
    return tl::unexpected(abandoned_error(*job));
  }

  // The exchange's answer, or none when its bound passed or its service went away first.
  static std::optional<Text> await(Job& job) {
    std::unique_lock held(job.lock);
    while (!job.outcome && Clock::now() < job.deadline) {
      if (!job.prompting) {
        job.changed.wait_until(held, job.deadline);
        continue;
      }
      job.changed.wait_until(held, std::min(job.deadline, Clock::now() + kOwnerPoll));
      if (job.outcome || !job.prompting || job.owner.empty() || !job.bus) continue;
      const std::string owner = job.owner;
      GPtr<GDBusConnection> bus(G_DBUS_CONNECTION(g_object_ref(job.bus.get())));
      held.unlock();
      const auto now_owner = service_owner(bus.get(), nullptr);
      held.lock();
      if (now_owner && *now_owner != owner && !job.outcome) {
        job.gone = true;
        break;
      }
    }
    job.abandoned = !job.outcome;
    return std::move(job.outcome);
  }

  // Why a job was given up on. The next call asks the service again: it may answer by then.
  static SecretError abandoned_error(Job& job) {
    std::lock_guard held(job.lock);
    // The service that comes in its place starts locked.
    if (job.gone) return {SecretFault::locked, "the Secret Service stopped while the keyring asked to be unlocked"};
    if (job.prompting) {
      return {SecretFault::locked, "the keyring is locked and its unlock prompt was not answered within " + seconds_text(kPromptLimit)};
    }
    return {SecretFault::unreachable, "the Secret Service did not answer within " + seconds_text(kCallLimit)};
  }

  // Shared with the thread waiting for the prompt, which may outlive this store.
  std::shared_ptr<std::atomic<bool>> unlocking_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace

std::shared_ptr<SecretStore> system_secret_store() { return std::make_shared<SecretServiceStore>(); }

}  // namespace quorel::platform
