#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "credentials.h"
#include "eula.h"
#include "platform/secrets.h"

namespace quorel::testing {

// Secret storage in memory. A call whose failure is set answers that error and changes nothing.
class FakeSecretStore : public platform::SecretStore {
 public:
  using Key = std::pair<std::string, std::string>;  // service, account

  platform::SecretResult<std::string> read(const std::string& service, const std::string& account) override {
    if (read_failure) return tl::unexpected(*read_failure);
    auto found = items.find({service, account});
    if (found == items.end()) return tl::unexpected(platform::SecretError{platform::SecretFault::not_found, "no such item"});
    return found->second;
  }
  platform::SecretResult<void> write(const std::string& service, const std::string& account, const std::string& value) override {
    if (write_failure) return tl::unexpected(*write_failure);
    items[{service, account}] = value;
    return {};
  }
  platform::SecretResult<void> remove(const std::string& service, const std::string& account) override {
    if (remove_failure) return tl::unexpected(*remove_failure);
    if (items.erase({service, account}) == 0) {
      return tl::unexpected(platform::SecretError{platform::SecretFault::not_found, "no such item"});
    }
    return {};
  }

  void ask_to_unlock() override { ++unlock_asks; }

  std::map<Key, std::string> items;
  int unlock_asks = 0;
  std::optional<platform::SecretError> read_failure;
  std::optional<platform::SecretError> write_failure;
  std::optional<platform::SecretError> remove_failure;
};

// Puts a fresh fake behind the credential calls for the rest of the process, with nothing known
// yet of the licence, as at the start of a run.
inline std::shared_ptr<FakeSecretStore> install_fake_secret_store() {
  auto store = std::make_shared<FakeSecretStore>();
  set_credential_store(store);
  forget_eula_status();
  return store;
}

}  // namespace quorel::testing
