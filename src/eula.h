#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "result.h"
#include "shell/app.h"

// The licence agreement, its acceptance and the gate in front of recording, transcribing, pasting
// and signing in. Acceptance binds to the SHA-256 of the exact text, so any change of the text
// voids every earlier acceptance.
namespace quorel {

// The agreement as compiled in: ASCII Markdown, CR LF after every line.
std::string_view eula_text();

// Two lowercase hexadecimal digits per byte, high nibble first.
std::string to_hex(std::span<const std::uint8_t> bytes);

// The SHA-256 of eula_text(), through to_hex. Computed on every call.
std::string eula_hash();

// What the credential entry "eula_acceptance" holds.
struct AcceptanceRecord {
  std::string hash;
  std::uint64_t accepted_at_unix = 0;
  std::string app_version;
};

// Whole seconds since 1970-01-01 UTC, truncated; 0 for any earlier time.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point time);

// Compact JSON, members in the order hash, accepted_at_unix, app_version.
std::string serialize_acceptance_record(const AcceptanceRecord& record);

// Whether a stored record accepts the current text. The text must be exactly one JSON object
// (surrounding space, tab, CR and LF allowed; no byte-order mark) with a string "hash", an integer
// "accepted_at_unix" in 0..2^64-1 and a string "app_version", none of them given twice; other
// members are ignored. Only "hash" decides, compared byte for byte. Never reports an error.
bool eula_accepted(std::string_view stored);

struct EulaStatus {
  bool accepted = false;
  std::string current_hash;
  std::string text;
  // Why the record could not be read (no keyring, a locked one, one that does not answer), when no
  // read in this run had an answer; the licence gate shows it, as accepting again would fail the
  // same way.
  std::optional<std::string> storage_error;
  // The record is there, behind the keyring's lock: accepted before, for some text.
  bool keyring_locked = false;
};

// Reads the stored record. A read the keyring does not answer gives the answer of the last one it
// did in this run; without one, not accepted, and why. A locked keyring is asked to be unlocked
// meanwhile. Never waits for the unlock prompt; blocks for the store's bound: never on the main
// thread.
EulaStatus eula_status();

// Starts reading the stored record at start-up, beside the page's load, so the page's first
// get_eula_status, which it asks while it starts, waits for no keyring read of its own (a fresh
// Secret Service session takes tens of milliseconds).
void start_early_eula_status(shell::App& app);

// What get_eula_status answers: the early read for the first call, unless an acceptance was stored
// since it was started; eula_status() for every other call. Never on the main thread.
EulaStatus eula_status_for_page(shell::App& app);

// {"accepted", "currentHash", "text", "storageError", "keyringLocked"}, the answer of get_eula_status.
shell::Json eula_status_json(const EulaStatus& status);

// Stores a record for the current text (voiding an early read not yet answered), then, on the main
// thread and before anything posted there later (the command's answer), hides the window and gives
// it the pill's size and place (the page shows it again). A keyring that does not answer keeps the
// record until it does (secret_keep), and the acceptance holds meanwhile. Fails only when the
// record cannot be stored, with the storage's text, and then leaves the window alone; every window
// failure is ignored. Never on the main thread: the store may wait for an unlock prompt.
Status record_eula_acceptance(shell::App& app);

// Forgets what earlier reads told of the record, as at the start of a run: for a credential store
// replaced by set_credential_store.
void forget_eula_status();

// The gate: fails with "EULA not accepted" unless the stored record accepts the current text. Every
// check reads the record afresh; when the keyring does not answer (within a second while an
// acceptance is known), the answer of its last read in this run decides, and without one the check
// fails with the storage's text (a locked keyring is asked to be unlocked). Never on the main thread.
Status require_eula();

}  // namespace quorel
