#pragma once

#include <memory>
#include <string>

#include <tl/expected.hpp>

namespace quorel::platform {

// Why the user's secret storage refused a request.
enum class SecretFault {
  not_found,    // no value is kept under that name
  unreachable,  // no storage service answered (none running, no session bus, or no answer in time)
  failure,      // the service answered with any other error
  locked,       // only the desktop's unlock prompt would give it (a read that may not prompt)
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
  virtual SecretResult<std::string> read(const std::string& service, const std::string& account) = 0;
  // As read, but a value behind a lock is refused as locked rather than prompted for. A store
  // without prompts reads as read does.
  virtual SecretResult<std::string> read_without_prompt(const std::string& service, const std::string& account) {
    return read(service, account);
  }
  // Creates the value or replaces the one kept under the same pair.
  virtual SecretResult<void> write(const std::string& service, const std::string& account, const std::string& value) = 0;
  virtual SecretResult<void> remove(const std::string& service, const std::string& account) = 0;
};

// This platform's storage: the Secret Service of the desktop session (gnome-keyring, KWallet) in
// its persistent default collection. It never falls back to a file.
std::shared_ptr<SecretStore> system_secret_store();

}  // namespace quorel::platform
