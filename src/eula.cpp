#include "eula.h"

#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "credentials.h"
#include "shell/embedded.h"
#include "window.h"

namespace quorel {
namespace {

using nlohmann::json;

constexpr const char* kEntry = "eula_acceptance";

using Stored = Result<std::optional<std::string>>;

// How long a check waits for the keyring while an acceptance is known: a read answers in tens of
// milliseconds, and a press must not wait out a stalled keyring before its recording starts.
constexpr auto kKnownWait = std::chrono::seconds(1);

// The answer of the last read of the record that the keyring answered in this run, and the read
// under way. Process-wide, as the credential store is: every check of every caller shares it.
struct Licence {
  std::mutex lock;
  std::optional<bool> accepted;
  std::uint64_t writes = 0;  // acceptances recorded: a read started before one does not speak for after it
  std::uint64_t reads = 0;
  std::optional<std::shared_future<Stored>> reading;  // the read numbered `reads`
};

// Never destroyed: a read the keyring keeps waiting may end after the program's own end began.
Licence& licence() {
  static Licence& state = *new Licence;
  return state;
}

std::optional<bool> known_acceptance() {
  std::lock_guard guard(licence().lock);
  return licence().accepted;
}

// A fresh read of the record, shared by every check that comes while it runs, so that a keyring
// that does not answer holds one thread, not one per check. Its answer, when the keyring gave one,
// becomes the known acceptance.
std::shared_future<Stored> fresh_read() {
  Licence& state = licence();
  std::lock_guard guard(state.lock);
  if (state.reading) return *state.reading;
  auto promise = std::make_shared<std::promise<Stored>>();
  std::shared_future<Stored> reading = promise->get_future().share();
  const std::uint64_t writes = state.writes;
  const std::uint64_t number = state.reads + 1;
  const auto read = [promise, writes, number] {
    Stored stored = secret_read(kEntry);
    Licence& done = licence();
    {
      std::lock_guard held(done.lock);
      if (stored && done.writes == writes) done.accepted = *stored && eula_accepted(**stored);
      if (done.reads == number) done.reading.reset();
    }
    promise->set_value(std::move(stored));
  };
  try {
    std::thread(read).detach();
    state.reads = number;
    state.reading = reading;
  } catch (const std::system_error& error) {
    promise->set_value(fail(std::string("Platform failure: ") + error.what()));
  }
  return reading;
}

// The status a read gives: its own answer, else the known one, else the keyring's error (a locked
// keyring is asked to be unlocked, with the prompt beside whatever the page shows).
EulaStatus status_of(const Stored& stored) {
  EulaStatus status{stored && *stored && eula_accepted(**stored), eula_hash(), std::string(eula_text()), std::nullopt, false};
  if (stored) return status;
  if (auto known = known_acceptance()) {
    status.accepted = *known;
    return status;
  }
  status.storage_error = stored.error();
  status.keyring_locked = is_keyring_locked_error(stored.error());
  ask_to_unlock_keyring();
  return status;
}

// The start-up read, answered at most once.
struct EarlyEulaStatus {
  std::mutex lock;
  std::optional<std::shared_future<Stored>> read;

  std::optional<std::shared_future<Stored>> take() {
    std::lock_guard guard(lock);
    return std::exchange(read, std::nullopt);
  }
};

// nlohmann::json skips a leading UTF-8 byte-order mark and ends its input at a NUL byte; JSON
// allows neither, so a record with one is malformed.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// An integer from 0 to 2^64 - 1 written without fraction or exponent.
bool is_u64(const json& value) {
  if (value.is_number_unsigned()) return true;
  return value.is_number_integer() && value.get<std::int64_t>() >= 0;  // "-0"
}

// The record's hash, when the text is a well-formed record.
std::optional<std::string> recorded_hash(std::string_view stored) {
  if (stored.substr(0, kByteOrderMark.size()) == kByteOrderMark) return std::nullopt;
  if (stored.find('\0') != std::string_view::npos) return std::nullopt;
  bool repeated = false;
  std::array<bool, 3> seen{};
  // The parser keeps the last of two equal keys without a word; watch the top level's keys.
  const json::parser_callback_t watch = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1) {
      const std::string& key = parsed.get_ref<const std::string&>();
      const std::array<const char*, 3> names = {"hash", "accepted_at_unix", "app_version"};
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (key == names[i]) {
          repeated = repeated || seen[i];
          seen[i] = true;
        }
      }
    }
    return true;
  };
  const json record = json::parse(stored.begin(), stored.end(), watch, false);
  if (record.is_discarded() || repeated || !record.is_object()) return std::nullopt;
  auto hash = record.find("hash");
  auto time = record.find("accepted_at_unix");
  auto version = record.find("app_version");
  if (hash == record.end() || !hash->is_string()) return std::nullopt;
  if (time == record.end() || !is_u64(*time)) return std::nullopt;
  if (version == record.end() || !version->is_string()) return std::nullopt;
  return hash->get<std::string>();
}

// Failures here are ignored: the record is stored, and the page places the window again when it
// switches to the pill.
void place_for_pill(shell::App& app) {
  shell::Window* window = main_window(app);
  if (window == nullptr) return;
  auto geometry = window_geometry(*window, WindowMode::pill);
  if (!geometry) return;
  shell::WindowPosition target{geometry->x, geometry->y, false};
  if (auto saved = read_pill_position(app); saved && is_on_screen(*window, saved->x, saved->y, geometry->width, geometry->height)) {
    target = shell::WindowPosition{static_cast<double>(saved->x), static_cast<double>(saved->y), true};
  }
  // Hidden without asking whether it is visible, and left hidden: the page shows it in pill mode.
  // Placed for the pill, it takes the focus no more: a shortcut press that shows it before the page
  // has switched must leave the focus in the user's window.
  (void)window->set_focusable(false);
  (void)window->hide();
  if (window->set_size(geometry->width, geometry->height)) (void)window->set_position(target);
}

}  // namespace

std::string_view eula_text() { return shell::embedded::eula_markdown; }

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t byte : bytes) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0F]);
  }
  return out;
}

std::string eula_hash() {
  const std::string_view text = eula_text();
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) return {};
  return to_hex(std::span<const std::uint8_t>(digest.data(), length));
}

std::uint64_t unix_seconds(std::chrono::system_clock::time_point time) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

std::string serialize_acceptance_record(const AcceptanceRecord& record) {
  nlohmann::ordered_json out;
  out["hash"] = record.hash;
  out["accepted_at_unix"] = record.accepted_at_unix;
  out["app_version"] = record.app_version;
  return shell::dump_json(out);
}

bool eula_accepted(std::string_view stored) {
  const std::string current = eula_hash();
  if (current.empty()) return false;  // no digest: nothing can match it
  auto hash = recorded_hash(stored);
  return hash && *hash == current;
}

EulaStatus eula_status() { return status_of(fresh_read().get()); }

void start_early_eula_status(shell::App& app) {
  auto early = std::make_shared<EarlyEulaStatus>();
  early->read = fresh_read();
  app.manage(std::move(early));
}

EulaStatus eula_status_for_page(shell::App& app) {
  auto early = app.find_state<EarlyEulaStatus>();
  auto read = early ? early->take() : std::nullopt;
  if (!read) return eula_status();
  return status_of(read->get());
}

shell::Json eula_status_json(const EulaStatus& status) {
  return shell::Json{{"accepted", status.accepted},
                     {"currentHash", status.current_hash},
                     {"text", status.text},
                     {"storageError", status.storage_error ? shell::Json(*status.storage_error) : shell::Json(nullptr)},
                     {"keyringLocked", status.keyring_locked}};
}

Status record_eula_acceptance(shell::App& app) {
  const AcceptanceRecord record{eula_hash(), unix_seconds(std::chrono::system_clock::now()),
                                app.context().identity.version};
  // A keyring that stalls keeps the record in memory until it takes it: the acceptance holds for
  // this run meanwhile.
  if (auto stored = secret_keep(kEntry, serialize_acceptance_record(record)); !stored) return fail(stored.error());
  {
    std::lock_guard guard(licence().lock);
    licence().accepted = true;
    licence().writes += 1;
    licence().reading.reset();  // read before the record was stored
  }
  if (auto early = app.find_state<EarlyEulaStatus>()) early->take();
  shell::App* handle = &app;
  app.run_on_main([handle] { place_for_pill(*handle); });
  return {};
}

void forget_eula_status() {
  std::lock_guard guard(licence().lock);
  licence().accepted.reset();
  licence().writes += 1;
  licence().reading.reset();
}

Status require_eula() {
  auto reading = fresh_read();
  // A known acceptance stands while the keyring is slow; the read goes on and its answer decides
  // the checks after it.
  if (known_acceptance() == true && reading.wait_for(kKnownWait) != std::future_status::ready) return {};
  const Stored& stored = reading.get();
  if (!stored) {
    // Nor does a keyring that cannot be read void the last answer it gave. Without one it says so:
    // "not accepted" would send the user to accept again.
    if (auto known = known_acceptance()) return *known ? Status() : fail("EULA not accepted");
    ask_to_unlock_keyring();
    return fail(stored.error());
  }
  if (!*stored || !eula_accepted(**stored)) return fail("EULA not accepted");
  return {};
}

}  // namespace quorel
