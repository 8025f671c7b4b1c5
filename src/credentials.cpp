#include "credentials.h"

#include <openssl/crypto.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "text.h"

namespace quorel {
namespace {

constexpr const char* kService = "Quorel";
constexpr std::size_t kMaxUtf16Units = 1280;
// How long a kept value waits before it is written again: each try waits for the storage's own
// bound, so a stalled keyring costs one waiting thread, not a stream of calls.
constexpr auto kKeepRetry = std::chrono::seconds(2);

const std::string kLocked = "Your keyring is locked: unlock it, then try again";
const std::string kAbsent = "No keyring service is running: install gnome-keyring or KWallet, then restart Quorel";

struct Installed {
  std::once_flag once;
  std::shared_mutex lock;
  std::shared_ptr<platform::SecretStore> store;
};

// Never destroyed: a keyring call on a thread of its own may end after the program's own end began.
Installed& installed() {
  static Installed& state = *new Installed;
  return state;
}

// The platform's store goes in on the first call of any kind; concurrent first callers wait for it.
void install_default() {
  Installed& state = installed();
  std::call_once(state.once, [&] {
    std::unique_lock exclusive(state.lock);
    state.store = platform::system_secret_store();
  });
}

std::shared_ptr<platform::SecretStore> current_store() {
  install_default();
  Installed& state = installed();
  std::shared_lock shared(state.lock);
  return state.store;
}

// Zeroes the whole buffer, spare capacity included, so no copy of a secret outlives its use.
void wipe(std::string& text) {
  OPENSSL_cleanse(text.data(), text.capacity());
  text.clear();
}

// The length of the text in UTF-16 code units, or none when it is not well-formed UTF-8.
std::optional<std::size_t> utf16_units(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    const UChar32 code = next_code_point(text, i);
    if (code < 0) return std::nullopt;
    units += code >= 0x10000 ? 2 : 1;
  }
  return units;
}

std::string error_text(const platform::SecretError& error) {
  switch (error.fault) {
    case platform::SecretFault::not_found:
      return "No matching credential found";
    case platform::SecretFault::absent:
      return kAbsent;
    case platform::SecretFault::locked:
      return kLocked;
    case platform::SecretFault::unreachable:
      // The causes (a time-out, a dropped connection) say nothing more a reader could act on.
      return "The keyring did not answer in time: try again in a moment";
    case platform::SecretFault::failure:
      break;
  }
  return "Platform failure: " + error.cause;
}

const std::string kNoStore = "No default store has been set, so cannot search or create entries";

// A read's outcome as the callers see it.
Result<std::optional<std::string>> text_of(platform::SecretResult<std::string> value) {
  if (!value) {
    if (value.error().fault == platform::SecretFault::not_found) return std::optional<std::string>();
    return fail(error_text(value.error()));
  }
  // Another program may have put bytes under our name; text that is not UTF-8 counts as absent.
  if (!utf16_units(*value)) {
    wipe(*value);
    return std::optional<std::string>();
  }
  std::optional<std::string> text(std::move(*value));
  wipe(*value);  // a short text is copied by the move, not handed over
  return text;
}

// The checks secret_set and secret_keep make before the storage is asked.
Status writable(const std::string& value) {
  const auto units = utf16_units(value);
  if (!units) return fail("The value is not valid UTF-8 text");
  if (*units > kMaxUtf16Units) {
    return fail("Value of 'password encoded as UTF-16' is longer than the platform limit of 2560 chars");
  }
  return {};
}

// The values secret_keep holds until the storage takes them, by entry. Shared with the thread that
// writes them again, which may outlive any caller.
struct Keeper {
  struct Kept {
    std::string value;
    std::uint64_t serial = 0;
  };
  std::mutex lock;
  std::condition_variable changed;
  std::map<std::string, Kept, std::less<>> kept;
  std::map<std::string, std::string, std::less<>> refused;
  std::uint64_t serials = 0;
  bool writing = false;  // the thread runs

  // Under the lock.
  void drop(const std::string& entry) {
    auto found = kept.find(entry);
    if (found == kept.end()) return;
    wipe(found->second.value);
    kept.erase(found);
    changed.notify_all();
  }
};

std::shared_ptr<Keeper> keeper() {
  static const auto shared = std::make_shared<Keeper>();
  return shared;
}

// Writes the kept values again until none is left. A value replaced or dropped while its write ran
// is left to its successor; a dropped one that was written all the same is deleted again.
void write_kept(const std::shared_ptr<Keeper>& keeping) {
  std::unique_lock held(keeping->lock);
  while (!keeping->kept.empty()) {
    keeping->changed.wait_for(held, kKeepRetry);
    if (keeping->kept.empty()) break;
    const std::string entry = keeping->kept.begin()->first;
    Keeper::Kept copy = keeping->kept.begin()->second;
    held.unlock();
    auto store = current_store();
    platform::SecretResult<void> written = tl::unexpected(platform::SecretError{platform::SecretFault::failure, kNoStore});
    if (store) written = store->write(kService, entry, copy.value);
    wipe(copy.value);
    held.lock();
    auto now = keeping->kept.find(entry);
    const bool current = now != keeping->kept.end() && now->second.serial == copy.serial;
    if (!current) {
      if (written && now == keeping->kept.end() && store) {
        held.unlock();
        (void)store->remove(kService, entry);
        held.lock();
      }
      continue;
    }
    if (!written && written.error().fault == platform::SecretFault::unreachable) continue;
    if (!written) keeping->refused[entry] = error_text(written.error());
    keeping->drop(entry);
  }
  keeping->writing = false;
}

}  // namespace

Result<std::optional<std::string>> secret_read(const std::string& entry) {
  {
    auto keeping = keeper();
    std::lock_guard held(keeping->lock);
    if (auto found = keeping->kept.find(entry); found != keeping->kept.end()) return std::optional<std::string>(found->second.value);
  }
  auto store = current_store();
  if (!store) return fail(kNoStore);
  return text_of(store->read(kService, entry));
}

bool is_keyring_locked_error(const std::string& text) { return text == kLocked; }

void ask_to_unlock_keyring() {
  if (auto store = current_store()) store->ask_to_unlock();
}

std::optional<std::string> secret_get(const std::string& entry) {
  auto read = secret_read(entry);
  if (!read || !*read) return std::nullopt;
  std::optional<std::string> text(std::move(*read));
  wipe(**read);
  return text;
}

Status secret_set(const std::string& entry, const std::string& value) {
  auto store = current_store();
  if (!store) return fail(kNoStore);
  if (auto valid = writable(value); !valid) return valid;
  auto written = store->write(kService, entry, value);
  if (!written) return fail(error_text(written.error()));
  return {};
}

Result<bool> secret_keep(const std::string& entry, const std::string& value) {
  auto store = current_store();
  if (!store) return fail(kNoStore);
  if (auto valid = writable(value); !valid) return fail(valid.error());
  auto keeping = keeper();
  {
    std::lock_guard held(keeping->lock);
    keeping->refused.erase(entry);
    // A value still kept is being written again: the new one takes its place, so that the two
    // writes never race.
    if (auto found = keeping->kept.find(entry); found != keeping->kept.end()) {
      wipe(found->second.value);
      found->second = {value, ++keeping->serials};
      return false;
    }
  }
  auto written = store->write(kService, entry, value);
  if (written) return true;
  if (written.error().fault != platform::SecretFault::unreachable) return fail(error_text(written.error()));
  std::lock_guard held(keeping->lock);
  if (auto found = keeping->kept.find(entry); found != keeping->kept.end()) wipe(found->second.value);
  keeping->kept[entry] = {value, ++keeping->serials};
  if (!keeping->writing) {
    try {
      std::thread([keeping] { write_kept(keeping); }).detach();
      keeping->writing = true;
    } catch (const std::system_error& error) {
      keeping->drop(entry);
      return fail(std::string("Platform failure: ") + error.what());
    }
  }
  return false;
}

SecretSaving secret_saving(const std::string& entry) {
  auto keeping = keeper();
  std::lock_guard held(keeping->lock);
  SecretSaving saving{keeping->kept.contains(entry), std::nullopt};
  if (auto found = keeping->refused.find(entry); found != keeping->refused.end()) saving.error = found->second;
  return saving;
}

std::vector<std::string> secrets_still_kept() {
  auto keeping = keeper();
  std::lock_guard held(keeping->lock);
  std::vector<std::string> entries;
  for (const auto& [entry, kept] : keeping->kept) entries.push_back(entry);
  return entries;
}

Status secret_delete(const std::string& entry) {
  auto store = current_store();
  if (!store) return fail(kNoStore);
  {
    auto keeping = keeper();
    std::lock_guard held(keeping->lock);
    keeping->refused.erase(entry);
    keeping->drop(entry);
  }
  auto removed = store->remove(kService, entry);
  if (!removed && removed.error().fault != platform::SecretFault::not_found) return fail(error_text(removed.error()));
  return {};
}

void set_credential_store(std::shared_ptr<platform::SecretStore> store) {
  {  // kept for the store given up
    auto keeping = keeper();
    std::lock_guard held(keeping->lock);
    while (!keeping->kept.empty()) {
      const std::string entry = keeping->kept.begin()->first;
      keeping->drop(entry);
    }
    keeping->refused.clear();
  }
  install_default();
  Installed& state = installed();
  std::unique_lock exclusive(state.lock);
  state.store = std::move(store);
}

}  // namespace quorel
