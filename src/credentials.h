#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/secrets.h"
#include "result.h"

// The texts kept outside config.json, in the user's secret storage: the OpenRouter API key and the
// licence acceptance record. Each lives under an entry name, always with the service "Quorel".
namespace quorel {

// The entry holding the OpenRouter API key.
inline constexpr const char* kOpenRouterKeyEntry = "openrouter_api_key";

// The stored text, or none when nothing is kept under the entry or what is kept is not text; the
// storage's error text when it could not be read (none installed, locked, not answering). Blocks
// the calling thread for a bounded time, which includes any unlock prompt: never on the main thread.
Result<std::optional<std::string>> secret_read(const std::string& entry);

// secret_read without the desktop's unlock prompt: none when only the prompt would give the value.
std::optional<Result<std::optional<std::string>>> secret_read_without_prompt(const std::string& entry);

// secret_read with every failure answered as none: a missing entry and an unreadable one look the
// same, and nothing is reported or logged.
std::optional<std::string> secret_get(const std::string& entry);

// Creates or replaces the entry. At most 1,280 UTF-16 code units; a failure leaves any earlier
// value in place and answers the storage's error text.
Status secret_set(const std::string& entry, const std::string& value);

// Deleting an entry that does not exist succeeds.
Status secret_delete(const std::string& entry);

// Replaces the storage behind the three calls for the rest of the process. The program never calls
// it and gets the platform's store on first use; unit tests hand in an in-memory one.
void set_credential_store(std::shared_ptr<platform::SecretStore> store);

}  // namespace quorel
