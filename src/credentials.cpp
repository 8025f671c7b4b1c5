#include "credentials.h"

#include <openssl/crypto.h>

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <utility>

#include "text.h"

namespace quorel {
namespace {

constexpr const char* kService = "Quorel";
constexpr std::size_t kMaxUtf16Units = 1280;

struct Installed {
  std::once_flag once;
  std::shared_mutex lock;
  std::shared_ptr<platform::SecretStore> store;
};

Installed& installed() {
  static Installed state;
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
    case platform::SecretFault::unreachable:
      return "Couldn't access platform storage: " + error.cause;
    case platform::SecretFault::failure:
    case platform::SecretFault::locked:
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

}  // namespace

Result<std::optional<std::string>> secret_read(const std::string& entry) {
  auto store = current_store();
  if (!store) return fail(kNoStore);
  return text_of(store->read(kService, entry));
}

std::optional<Result<std::optional<std::string>>> secret_read_without_prompt(const std::string& entry) {
  auto store = current_store();
  if (!store) return Result<std::optional<std::string>>(fail(kNoStore));
  auto value = store->read_without_prompt(kService, entry);
  if (!value && value.error().fault == platform::SecretFault::locked) return std::nullopt;
  return text_of(std::move(value));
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
  const auto units = utf16_units(value);
  if (!units) return fail("The value is not valid UTF-8 text");
  if (*units > kMaxUtf16Units) {
    return fail("Value of 'password encoded as UTF-16' is longer than the platform limit of 2560 chars");
  }
  auto written = store->write(kService, entry, value);
  if (!written) return fail(error_text(written.error()));
  return {};
}

Status secret_delete(const std::string& entry) {
  auto store = current_store();
  if (!store) return fail(kNoStore);
  auto removed = store->remove(kService, entry);
  if (!removed && removed.error().fault != platform::SecretFault::not_found) return fail(error_text(removed.error()));
  return {};
}

void set_credential_store(std::shared_ptr<platform::SecretStore> store) {
  install_default();
  Installed& state = installed();
  std::unique_lock exclusive(state.lock);
  state.store = std::move(store);
}

}  // namespace quorel
