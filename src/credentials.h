#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/secrets.h"
#include "result.h"

// The texts kept outside config.json, in the user's secret storage: the OpenRouter API key and the
// licence acceptance record. Each lives under an entry name, always with the service "Quorel".
namespace quorel {

// The entry holding the OpenRouter API key.
inline constexpr const char* kOpenRouterKeyEntry = "openrouter_api_key";

// The stored text, or none when nothing is kept under the entry or what is kept is not text; the
// storage's error text when it could not be read (none installed, locked, not answering). Never
// waits for the desktop's unlock prompt; blocks the calling thread for a bounded time otherwise: never
// on the main thread. A value secret_keep still holds is answered without asking the storage.
Result<std::optional<std::string>> secret_read(const std::string& entry);

// Whether an error text of these calls says that the keyring is locked.
bool is_keyring_locked_error(const std::string& text);

// Brings up the desktop's unlock prompt for the keyring in the background, unless it is unlocked or
// a prompt is open already; returns at once.
void ask_to_unlock_keyring();

// secret_read with every failure answered as none: a missing entry and an unreadable one look the
// same, and nothing is reported or logged.
std::optional<std::string> secret_get(const std::string& entry);

// Creates or replaces the entry. At most 1,280 UTF-16 code units; a failure leaves any earlier
// value in place and answers the storage's error text. May wait for the unlock prompt.
Status secret_set(const std::string& entry, const std::string& value);

// secret_set for a value that must not be lost to a keyring that stalls: when the storage does not
// answer in time, the value is kept in this process's memory (never in a file or a log) and written
// again every few seconds until the storage answers. Answers true once stored, false while kept. A
// kept value is dropped when a later secret_keep or secret_delete of the entry replaces it, or
// when the storage refuses it (secret_saving then says why).
Result<bool> secret_keep(const std::string& entry, const std::string& value);

struct SecretSaving {
  bool saving = false;               // a value given to secret_keep waits for the storage
  std::optional<std::string> error;  // why the storage refused the last kept value
};
SecretSaving secret_saving(const std::string& entry);

// The entries whose kept value the storage has not taken yet: what a process ending now would lose.
std::vector<std::string> secrets_still_kept();

// Deleting an entry that does not exist succeeds. Drops a value secret_keep holds for it.
Status secret_delete(const std::string& entry);

// Replaces the storage behind these calls for the rest of the process, dropping the values kept for
// the one before. The program never calls it and gets the platform's store on first use; unit tests
// hand in an in-memory one.
void set_credential_store(std::shared_ptr<platform::SecretStore> store);

}  // namespace quorel
