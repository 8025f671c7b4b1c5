#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <tl/expected.hpp>

namespace quorel::platform {

// Why the user's secret storage refused a request.
enum class SecretFault {
  not_found,    // no value is kept under that name
  absent,       // no storage service runs and none can be started
  unreachable,  // the service (or the session bus) did not answer in time, or went away meanwhile
  locked,       // the keyring is locked: a read met a lock, or the unlock prompt was dismissed or not answered
  failure,      // the service answered with any other error
};

struct SecretError {
  SecretFault fault = SecretFault::failure;
  std::string cause;  // the storage's own message
};

template <class T>
using SecretResult = tl::expected<T, SecretError>;

// The user's secret storage: text values kept under a (service, account) pair. Calls block the
// calling thread, from any thread, for a bounded time.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // Never waits for a person: a value behind a lock is refused as locked.
  virtual SecretResult<std::string> read(const std::string& service, const std::string& account) = 0;
  // Creates the value or replaces the one kept under the same pair. Both may wait for the desktop's
  // unlock prompt.
  virtual SecretResult<void> write(const std::string& service, const std::string& account, const std::string& value) = 0;
  virtual SecretResult<void> remove(const std::string& service, const std::string& account) = 0;
  // Brings up the desktop's unlock prompt for the keyring, unless one is open already, and returns
  // at once: reads find it unlocked once the person has answered. A store without locks does nothing.
  virtual void ask_to_unlock() {}
};

// How long a write waits for a person to answer the desktop's unlock prompt: the build setting
// KEYRING_PROMPT_SECONDS.
std::chrono::seconds keyring_prompt_limit();

// This platform's storage: the Secret Service of the desktop session (gnome-keyring, KWallet) in
// its persistent default collection. It never falls back to a file.
std::shared_ptr<SecretStore> system_secret_store();

}  // namespace quorel::platform
