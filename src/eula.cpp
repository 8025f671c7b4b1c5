#include "eula.h"

#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <exception>
#include <future>
#include <mutex>
#include <optional>

#include "credentials.h"
#include "shell/embedded.h"
#include "window.h"

namespace quorel {
namespace {

using nlohmann::json;

constexpr const char* kEntry = "eula_acceptance";

// The early read never prompts, so it ends within the store's own bound; past this it is read again.
constexpr auto kEarlyReadLimit = std::chrono::minutes(1);

// The start-up read, answered at most once; none when the keyring is locked.
struct EarlyEulaStatus {
  std::mutex lock;
  std::optional<std::future<std::optional<EulaStatus>>> read;

  std::optional<std::future<std::optional<EulaStatus>>> take() {
    std::lock_guard guard(lock);
    return std::exchange(read, std::nullopt);
  }
};

EulaStatus status_of(const Result<std::optional<std::string>>& stored) {
  EulaStatus status{stored && *stored && eula_accepted(**stored), eula_hash(), std::string(eula_text()), std::nullopt};
  if (!stored) status.storage_error = stored.error();
  return status;
}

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
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool eula_accepted(std::string_view stored) {
  const std::string current = eula_hash();
  if (current.empty()) return false;  // no digest: nothing can match it
  auto hash = recorded_hash(stored);
  return hash && *hash == current;
}

EulaStatus eula_status() { return status_of(secret_read(kEntry)); }

void start_early_eula_status(shell::App& app) {
  auto early = std::make_shared<EarlyEulaStatus>();
  // Never the unlock prompt: brought up before the page asks, it would hold the keyboard meanwhile.
  early->read = app.runtime().spawn_blocking([]() -> std::optional<EulaStatus> {
    auto stored = secret_read_without_prompt(kEntry);
    if (!stored) return std::nullopt;
    return status_of(*stored);
  });
  app.manage(std::move(early));
}

EulaStatus eula_status_for_page(shell::App& app) {
  auto early = app.find_state<EarlyEulaStatus>();
  auto read = early ? early->take() : std::nullopt;
  if (!read || read->wait_for(kEarlyReadLimit) != std::future_status::ready) return eula_status();
  try {
    if (auto status = read->get()) return std::move(*status);
  } catch (const std::exception&) {
  }
  return eula_status();
}

shell::Json eula_status_json(const EulaStatus& status) {
  return shell::Json{{"accepted", status.accepted},
                     {"currentHash", status.current_hash},
                     {"text", status.text},
                     {"storageError", status.storage_error ? shell::Json(*status.storage_error) : shell::Json(nullptr)}};
}

Status record_eula_acceptance(shell::App& app) {
  const AcceptanceRecord record{eula_hash(), unix_seconds(std::chrono::system_clock::now()),
                                app.context().identity.version};
  if (auto stored = secret_set(kEntry, serialize_acceptance_record(record)); !stored) return stored;
  if (auto early = app.find_state<EarlyEulaStatus>()) early->take();
  shell::App* handle = &app;
  app.run_on_main([handle] { place_for_pill(*handle); });
  return {};
}

Status require_eula() {
  auto stored = secret_read(kEntry);
  // A keyring that cannot be read says so: "not accepted" would send the user to accept again.
  if (!stored) return fail(stored.error());
  if (!*stored || !eula_accepted(**stored)) return fail("EULA not accepted");
  return {};
}

}  // namespace quorel
