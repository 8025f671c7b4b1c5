#include "updater.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "asset_host.h"
#include "config.h"
#include "log.h"

namespace quorel {
namespace {

constexpr std::string_view log_target = "quorel_lib::updater";
constexpr const char* event_name = "update-available";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }
bool all_digits(std::string_view text) { return std::all_of(text.begin(), text.end(), is_digit); }

// Reads one version text from left to right; every failure names what it was reading.
class VersionParser {
 public:
  explicit VersionParser(std::string_view text) : text_(text) {}

  Result<SemanticVersion> parse() {
    SemanticVersion version;
    auto major = number("major version number");
    if (!major) return fail(major.error());
    if (auto dot = separator("major version number"); !dot) return fail(dot.error());
    auto minor = number("minor version number");
    if (!minor) return fail(minor.error());
    if (auto dot = separator("minor version number"); !dot) return fail(dot.error());
    auto patch = number("patch version number");
    if (!patch) return fail(patch.error());
    version.major = std::move(*major);
    version.minor = std::move(*minor);
    version.patch = std::move(*patch);
    if (at_ < text_.size() && text_[at_] == '-') {
      ++at_;
      auto pre = identifiers("pre-release version", true);
      if (!pre) return fail(pre.error());
      version.pre_release = std::move(*pre);
    }
    if (at_ < text_.size() && text_[at_] == '+') {
      ++at_;
      auto build = identifiers("build metadata", false);
      if (!build) return fail(build.error());
      version.build = std::move(*build);
    }
    if (at_ < text_.size()) return fail(unexpected("after", "patch version number"));
    return version;
  }

 private:
  // The character at the cursor as the messages show it; a multi-byte one whole.
  std::string shown() const {
    std::size_t end = at_ + 1;
    while (end < text_.size() && end - at_ < 4 && (static_cast<unsigned char>(text_[end]) & 0xC0) == 0x80) ++end;
    return "'" + std::string(text_.substr(at_, end - at_)) + "'";
  }

  std::string unexpected(const char* where, const char* what) const {
    if (at_ == text_.size()) return std::string("unexpected end of input ") + where + " " + what;
    return "unexpected character " + shown() + " " + where + " " + what;
  }

  Result<std::string> number(const char* what) {
    const std::size_t start = at_;
    while (at_ < text_.size() && is_digit(text_[at_])) ++at_;
    if (at_ == start) return fail(unexpected("while parsing", what));
    if (text_[start] == '0' && at_ - start > 1) return fail(std::string("invalid leading zero in ") + what);
    return std::string(text_.substr(start, at_ - start));
  }

  Status separator(const char* after) {
    if (at_ < text_.size() && text_[at_] == '.') {
      ++at_;
      return {};
    }
    return fail(unexpected("after", after));
  }

  // Dot-separated identifiers up to the end, or (in a pre-release) up to the "+" of build metadata.
  Result<std::vector<std::string>> identifiers(const char* what, bool pre_release) {
    std::vector<std::string> parts;
    for (;;) {
      const std::size_t start = at_;
      while (at_ < text_.size() && is_identifier_char(text_[at_])) ++at_;
      if (at_ == start) {
        const bool boundary = at_ == text_.size() || text_[at_] == '.' || (pre_release && text_[at_] == '+');
        if (boundary) return fail(std::string("empty identifier segment in ") + what);
        return fail(unexpected("in", what));
      }
      std::string part(text_.substr(start, at_ - start));
      // Build metadata may have leading zeros; a numeric pre-release identifier may not.
      if (pre_release && part.size() > 1 && part[0] == '0' && all_digits(part)) {
        return fail(std::string("invalid leading zero in ") + what + " identifier");
      }
      parts.push_back(std::move(part));
      if (at_ == text_.size() || (pre_release && text_[at_] == '+')) return parts;
      if (text_[at_] != '.') return fail(unexpected("in", what));
      ++at_;
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

// Digits without leading zeros: the longer is the larger, then the first differing digit decides.
std::strong_ordering compare_plain_digits(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

// Digits that may have leading zeros (build metadata): by value, then fewer zeros first, so that
// distinct texts never compare equal.
std::strong_ordering compare_digits(std::string_view a, std::string_view b) {
  const auto significant = [](std::string_view digits) {
    const auto first = digits.find_first_not_of('0');
    return first == std::string_view::npos ? std::string_view() : digits.substr(first);
  };
  if (auto by_value = compare_plain_digits(significant(a), significant(b)); by_value != 0) return by_value;
  return a.size() <=> b.size();
}

std::strong_ordering compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool a_numeric = all_digits(a[i]);
    const bool b_numeric = all_digits(b[i]);
    std::strong_ordering order = std::strong_ordering::equal;
    if (a_numeric && b_numeric) {
      order = compare_digits(a[i], b[i]);
    } else if (a_numeric != b_numeric) {
      order = a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      order = a[i].compare(b[i]) <=> 0;
    }
    if (order != 0) return order;
  }
  return a.size() <=> b.size();
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += '.';
    out += part;
  }
  return out;
}

std::uint64_t system_seconds() {
  const auto since = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return since.count() < 0 ? 0 : static_cast<std::uint64_t>(since.count());
}

// A non-negative whole number of seconds, however the JSON library holds it: a value written in
// memory is signed, one read back from the file unsigned. Anything else counts as never checked.
std::optional<std::uint64_t> stored_seconds(const std::optional<nlohmann::json>& value) {
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

bool check_is_due(bool manual, const std::optional<nlohmann::json>& auto_update_enabled,
                  std::optional<std::uint64_t> last_check, std::uint64_t now) {
  if (manual) return true;
  if (!switch_on(auto_update_enabled)) return false;
  const std::uint64_t age = !last_check ? now : (*last_check > now ? 0 : now - *last_check);
  return age >= AUTO_CHECK_INTERVAL;
}

// What one check reads and writes.
struct CheckTarget {
  ConfigStore& store;
  PendingUpdate& pending;
  const std::string& running_version;
  std::function<void(const shell::Json&)> announce;
};

Result<std::optional<UpdateInfo>> check(const CheckTarget& target, bool manual, const UpdateCheckSettings& settings) {
  // Taken before any network traffic: a slow answer must not push the next automatic check later.
  // A build without the address asks nobody; only a check a person asked for says so.
  if (settings.url.empty()) {
    if (manual) return fail(UPDATES_NOT_CONFIGURED);
    return std::optional<UpdateInfo>();
  }
  const std::uint64_t now = settings.now ? settings.now() : system_seconds();
  const auto last_check = stored_seconds(config_get(target.store, "last_update_check"));
  const auto auto_update_enabled = config_get(target.store, "auto_update_enabled");
  if (!check_is_due(manual, auto_update_enabled, last_check, now)) return std::optional<UpdateInfo>();

  auto document = fetch_asset_document(settings.url);
  if (!document) return fail(document.error());
  auto served = read_text_member(*document, "version", MemberRule::required_text);
  if (!served) return fail(served.error());

  std::string_view served_text = **served;
  while (served_text.starts_with('v')) served_text.remove_prefix(1);
  auto latest = parse_semantic_version(served_text);
  if (!latest) return fail("invalid version from server: " + latest.error());
  auto current = parse_semantic_version(target.running_version);
  if (!current) return fail("invalid local version: " + current.error());

  UpdateInfo info{compare_versions(*latest, *current) > 0, to_string(*current), to_string(*latest),
                  std::string(download_page_url())};
  // A failed save is not a failed check: the in-memory settings hold the time for this run.
  (void)config_set_and_save(target.store, "last_update_check", nlohmann::json(now));
  if (info.available) {
    {
      std::lock_guard guard(target.pending.lock);
      target.pending.info = info;
    }
    try {
      target.announce(respond_update_info(info));
    } catch (const std::exception&) {
      // A page that cannot be told still finds the update through get_pending_update.
    }
  }
  return std::optional<UpdateInfo>(std::move(info));
}

// What the start-up task holds while it waits. Weak, so that the task outliving an application that
// has already ended finds nothing and stops.
struct StartupHandles {
  std::weak_ptr<ConfigStore> store;
  std::weak_ptr<PendingUpdate> pending;
  std::string running_version;
  shell::App* app = nullptr;
};

StartupHandles handles_of(shell::App& app) {
  return {app.shared_state<ConfigStore>(), app.shared_state<PendingUpdate>(), app.context().identity.version, &app};
}

void log_startup_failure(const std::string& text) {
  log::warn(log_target, "[updater] startup check failed: {}", escape_for_log(text));
}

void run_startup(const StartupHandles& handles, const UpdateCheckSettings& settings) {
  if (!wait_while_wanted(settings.startup_delay,
                         [&] { return !handles.store.expired() && !handles.pending.expired(); })) {
    return;
  }
  Result<std::optional<UpdateInfo>> outcome = std::optional<UpdateInfo>();
  try {
    auto store = handles.store.lock();
    auto pending = handles.pending.lock();
    if (!store || !pending) return;
    shell::App* app = handles.app;
    CheckTarget target{*store, *pending, handles.running_version,
                       [app](const shell::Json& payload) { app->emit(event_name, payload); }};
    outcome = check(target, false, settings);
  } catch (const std::exception& error) {
    outcome = fail(error.what());
  }
  if (!outcome) log_startup_failure(outcome.error());
}

}  // namespace

PendingUpdate& pending_update_state(shell::App& app) { return app.state<PendingUpdate>(); }

shell::Json respond_update_info(const std::optional<UpdateInfo>& info) {
  if (!info) return nullptr;
  shell::Json out = shell::Json::object();
  out["available"] = info->available;
  out["current_version"] = info->current_version;
  out["latest_version"] = info->latest_version;
  out["download_url"] = info->download_url;
  return out;
}

std::string serialize_update_info(const std::optional<UpdateInfo>& info) {
  return shell::dump_json(respond_update_info(info));
}

Result<SemanticVersion> parse_semantic_version(std::string_view text) {
  try {
    return VersionParser(text).parse();
  } catch (const std::exception& error) {
    return fail(error.what());
  }
}

std::string to_string(const SemanticVersion& version) {
  std::string out = version.major + "." + version.minor + "." + version.patch;
  if (!version.pre_release.empty()) out += "-" + joined(version.pre_release);
  if (!version.build.empty()) out += "+" + joined(version.build);
  return out;
}

std::strong_ordering compare_versions(const SemanticVersion& a, const SemanticVersion& b) {
  if (auto order = compare_plain_digits(a.major, b.major); order != 0) return order;
  if (auto order = compare_plain_digits(a.minor, b.minor); order != 0) return order;
  if (auto order = compare_plain_digits(a.patch, b.patch); order != 0) return order;
  // A release ranks above its own pre-releases.
  if (a.pre_release.empty() != b.pre_release.empty()) {
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (auto order = compare_identifiers(a.pre_release, b.pre_release); order != 0) return order;
  if (a.build.empty() != b.build.empty()) {
    return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return compare_identifiers(a.build, b.build);
}

Result<std::optional<UpdateInfo>> run_update_check(shell::App& app, bool manual, const UpdateCheckSettings& settings) {
  try {
    CheckTarget target{app.state<ConfigStore>(), pending_update_state(app), app.context().identity.version,
                       [&app](const shell::Json& payload) { app.emit(event_name, payload); }};
    return check(target, manual, settings);
  } catch (const std::exception& error) {
    return fail(error.what());
  }
}

void startup_update_check(shell::App& app, const UpdateCheckSettings& settings) {
  try {
    run_startup(handles_of(app), settings);
  } catch (const std::exception& error) {
    log_startup_failure(error.what());
  }
}

void spawn_startup_update_check(shell::App& app, UpdateCheckSettings settings) {
  try {
    // The wait and the request both block their thread: work for the blocking pool. Its future is
    // dropped: nobody waits for the task.
    (void)app.runtime().spawn_blocking(
        [handles = handles_of(app), settings = std::move(settings)] { run_startup(handles, settings); });
  } catch (const std::exception& error) {
    log_startup_failure(error.what());
  }
}

}  // namespace quorel
