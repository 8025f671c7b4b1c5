/*
 * Checks the licence acceptance logic from the stored record up to the commands a page calls. The
 * first tests exercise pure functions: judging and writing a record, counting seconds, the
 * embedded text and its digest. The rest run the commands through the dispatcher against an
 * in-memory secret store and window, then compare the answer, the stored record and the logged
 * window requests. Control often passes to a task thread, so tests that change the store midway
 * first wait for a read to finish or hold the store's lock. The gate and the status share what
 * earlier reads established, so the order of calls inside a test matters.
 */
#include "eula.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "config.h"
#include "fake_app.h"
#include "fake_secrets.h"
#include "lib.h"
#include "window.h"

namespace quorel {
namespace {

using nlohmann::json;
using platform::SecretError;
using platform::SecretFault;
using testing::FakeApp;
using testing::FakeWindow;
using testing::RecordedCall;

// Three parent steps lead from tests/unit/eula_test.cpp to unit, then tests, then the root. Moving
// this file to another depth needs a different number of steps.
const std::filesystem::path kSourceRoot = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();

// Members go in as raw text, so a case can hold what a JSON object value could not, such as a
// repeated key or a number beyond 64 bits.
std::string record_with(const std::string& members) { return "{" + members + "}"; }

TEST(EulaRecord, AcceptsOnlyAWellFormedRecordOfTheCurrentText) {
  const std::string hash = eula_hash();
  std::string upper = hash;
  // The lambda takes unsigned char because toupper is undefined for negative values other than
  // EOF, which a plain char can hold.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  std::string other = hash;
  // Swaps the last digit for one that surely differs: '0' becomes '1', anything else becomes '0'.
  // The length and the hex alphabet stay right, so only the comparison with the current hash can
  // refuse it.
  other.back() = other.back() == '0' ? '1' : '0';
  const std::string h = "\"hash\":\"" + hash + "\"";
  const std::string t = "\"accepted_at_unix\":1700000000";
  const std::string v = "\"app_version\":\"2.4.0\"";
  const std::string good = record_with(h + "," + t + "," + v);

  // The first nine rows must pass, the others must fail. The time limit is exact:
  // 18446744073709551615 is 2^64 - 1 and passes, one more is refused. 17e8 equals 1700000000 in
  // value, yet its spelling makes it a floating-point number, so it is refused. A repeated key
  // matters only for the three required members at the top level; repeats among ignored members or
  // inside them do no harm.
  const struct {
    const char* name;
    // A std::string, not a C string, so that the row with a trailing NUL keeps that byte in its
    // length.
    std::string stored;
    bool accepted;
  } cases[] = {
      {"compact record", good, true},
      {"members in another order, spaced", "{ " + v + " ,\n\t" + t + ", " + h + " }", true},
      {"extra member", record_with(h + "," + t + "," + v + ",\"comment\":\"ok\""), true},
      {"extra member given twice", record_with(h + "," + t + "," + v + ",\"x\":1,\"x\":2"), true},
      {"hash named again inside an ignored member", record_with(h + "," + t + "," + v + ",\"meta\":{\"hash\":\"a\",\"hash\":\"b\"}"), true},
      {"largest time", record_with(h + ",\"accepted_at_unix\":18446744073709551615," + v), true},
      {"time zero", record_with(h + ",\"accepted_at_unix\":0," + v), true},
      {"other version", record_with(h + "," + t + ",\"app_version\":\"1.0.0\""), true},
      {"white space around", " \t\r\n" + good + " \r\n\t ", true},

      {"uppercase hash", record_with("\"hash\":\"" + upper + "\"," + t + "," + v), false},
      {"hash of another text", record_with("\"hash\":\"" + other + "\"," + t + "," + v), false},
      {"hash with a trailing space", record_with("\"hash\":\"" + hash + " \"," + t + "," + v), false},
      {"hash given twice, both right", record_with(h + "," + h + "," + t + "," + v), false},
      {"time given twice", record_with(h + "," + t + "," + t + "," + v), false},
      {"version given twice", record_with(h + "," + t + "," + v + "," + v), false},
      {"no version", record_with(h + "," + t), false},
      {"no time", record_with(h + "," + v), false},
      {"no hash", record_with(t + "," + v), false},
      {"negative time", record_with(h + ",\"accepted_at_unix\":-1," + v), false},
      {"fractional time", record_with(h + ",\"accepted_at_unix\":1700000000.5," + v), false},
      {"time with exponent", record_with(h + ",\"accepted_at_unix\":17e8," + v), false},
      {"time as string", record_with(h + ",\"accepted_at_unix\":\"1700000000\"," + v), false},
      {"time above 64 bits", record_with(h + ",\"accepted_at_unix\":18446744073709551616," + v), false},
      {"hash as number", record_with("\"hash\":1," + t + "," + v), false},
      {"version null", record_with(h + "," + t + ",\"app_version\":null"), false},
      {"byte-order mark", "\xEF\xBB\xBF" + good, false},
      {"trailing garbage", good + "x", false},
      {"trailing comma", good + ",", false},
      {"trailing NUL", good + std::string(1, '\0'), false},
      {"two records", good + good, false},
      {"white space other than JSON's", good + "\v", false},
      {"array of the values", "[\"" + hash + "\",1700000000,\"2.4.0\"]", false},
      {"empty", "", false},
      {"cut short", good.substr(0, good.size() - 1), false},
  };
  for (const auto& c : cases) EXPECT_EQ(eula_accepted(c.stored), c.accepted) << c.name << ": " << c.stored;
}

TEST(EulaRecord, SerialisesCompactlyInItsKeyOrder) {
  // The braces fill the record by position: hash, time, version. The exact text is compared
  // because parsing it back would hide spaces and key order.
  EXPECT_EQ(serialize_acceptance_record({"ab12", 1700000000, "2.4.0"}),
            R"({"hash":"ab12","accepted_at_unix":1700000000,"app_version":"2.4.0"})");
  // An empty hash is written as it is, without a check; the largest 64-bit time keeps all its
  // digits, and quotes inside a value are escaped.
  EXPECT_EQ(serialize_acceptance_record({"", 18446744073709551615ull, "\"q\""}),
            R"({"hash":"","accepted_at_unix":18446744073709551615,"app_version":"\"q\""})");
}

TEST(EulaRecord, CountsWholeSecondsAndNothingBefore1970) {
  using std::chrono::system_clock;
  using namespace std::chrono_literals;
  const system_clock::time_point epoch{};
  EXPECT_EQ(unix_seconds(epoch), 0u);
  // Part seconds are dropped, not rounded: 1999 ms counts as 1.
  EXPECT_EQ(unix_seconds(epoch + 1999ms), 1u);
  EXPECT_EQ(unix_seconds(epoch + 1700000000s), 1700000000u);
  EXPECT_EQ(unix_seconds(epoch - 500ms), 0u);
  // A year before the epoch is -31536000 seconds. Converted straight to an unsigned type it would
  // wrap to a huge number, so the result has to be held at 0.
  EXPECT_EQ(unix_seconds(epoch - 86400s * 365), 0u);
}

TEST(EulaText, IsAsciiMarkdownWithCrLfAfterEveryLine) {
  const std::string_view text = eula_text();
  // ASSERT rather than EXPECT: the index and the substr near the end below need a text that is
  // long enough.
  ASSERT_GT(text.size(), 1000u);
  EXPECT_EQ(text.substr(0, 2), "# ");
  // Together with the line above, this demands exactly one space after the '#'.
  EXPECT_NE(text[2], ' ');
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // A tab (0x09) fails here, as does any byte from 0x7F up. The cast makes the message show such
    // a byte as a number from 0 to 255 instead of a negative one.
    ASSERT_TRUE((c >= 0x20 && c < 0x7F) || c == '\r' || c == '\n') << "byte " << int(c) << " at " << i;
    // The two checks cover both directions: each LF needs a CR before it and each CR needs an LF
    // after it. The index tests come first so that neither end of the text is overrun.
    if (c == '\n') {
      ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << "bare LF at " << i;
    }
    if (c == '\r') {
      ASSERT_TRUE(i + 1 < text.size() && text[i + 1] == '\n') << "bare CR at " << i;
    }
  }
}

TEST(EulaText, IsTheSourceFileByteForByteAndHashesWithSha256) {
  const std::filesystem::path file = kSourceRoot / "config" / "EULA.md";
  // Binary mode keeps the CR LF pairs on platforms that would otherwise translate line ends while
  // reading.
  std::ifstream in(file, std::ios::binary);
  ASSERT_TRUE(in) << file;
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(bytes, eula_text());

  // An independent digest of the same file.
  FILE* tool = ::popen(("sha256sum '" + file.string() + "'").c_str(), "r");
  ASSERT_NE(tool, nullptr);
  char line[200] = {};
  // Fails when the tool printed nothing, for instance because it is not installed.
  ASSERT_NE(std::fgets(line, sizeof line, tool), nullptr);
  ::pclose(tool);
  // sha256sum prints the 64 hex digits first and the file name after them, so a long path cut off
  // by the buffer does not touch the digest.
  EXPECT_EQ(eula_hash(), std::string(line, 64));
}

TEST(EulaHex, WritesTwoLowercaseDigitsPerByteHighNibbleFirst) {
  // 0x0f must give "0f", which shows the leading zero is kept, and 0xf0 must give "f0", which
  // shows the nibble order.
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xf0, 0xab, 0x5c, 0xff};
  EXPECT_EQ(to_hex(bytes), "000ff0ab5cff");
  EXPECT_EQ(to_hex({}), "");
}

// The commands and the gate, on an in-memory store and window.
class EulaCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = testing::install_fake_secret_store();
    app_.windows.push_back(std::make_unique<FakeWindow>("main"));
    window_ = app_.windows.back().get();
    // The window starts visible and at a size of its own, so a test can tell whether a command hid
    // or resized it.
    window_->visible = true;
    window_->width = 340;
    window_->height = 840;
  }

  // Settings holding `values`; never written, as nothing here saves them.
  void settings(json values) {
    app_.manage(std::make_shared<ConfigStore>(std::filesystem::temp_directory_path() / "quorel-eula-unused.json", std::move(values)));
  }

  // Both commands answer from a task: the keyring may wait for an unlock prompt.
  Result<shell::Body> call(const char* command) {
    return testing::invoke_and_wait(app_, command, shell::Json::object(), std::chrono::seconds(10));
  }

  shell::Json status() {
    // EXPECT is used because ASSERT returns without a value and so cannot stand in a function that
    // returns one. The streamed error() is evaluated only when the check fails.
    auto answer = call("get_eula_status");
    EXPECT_TRUE(answer) << answer.error();
    return std::get<shell::Json>(*answer);
  }

  // Returns a copy, so a value taken here stays the same when the store changes later. No record
  // gives nullopt, which differs from a record that is an empty string.
  std::optional<std::string> stored() {
    auto found = store_->items.find({"Quorel", "eula_acceptance"});
    if (found == store_->items.end()) return std::nullopt;
    return found->second;
  }

  // The requests that change the window, in order.
  std::vector<std::string> changes() const {
    std::vector<std::string> out;
    for (const auto& entry : window_->log) {
      // Only the two monitor queries are dropped. An is_visible query would stay in the list and
      // break the exact comparisons.
      if (entry != "current_monitor" && entry != "available_monitors") out.push_back(entry);
    }
    return out;
  }

  std::shared_ptr<testing::FakeSecretStore> store_;
  FakeApp app_;
  // Not owned: it points at the window held by app_.windows and dangles once a test clears that
  // vector.
  FakeWindow* window_ = nullptr;
};

TEST_F(EulaCommands, WithoutARecordTheStatusIsNotAcceptedAndTheGateCloses) {
  const shell::Json answer = status();
  // The members reach the page in this order.
  EXPECT_EQ(answer.dump().rfind(R"({"accepted":false,"currentHash":")" + eula_hash() + R"(","text":"# )", 0), 0u);
  EXPECT_EQ(answer.at("storageError"), nullptr);  // the store answered
  // Sorted keys would put "text" last. Finding keyringLocked there, with text third in the check
  // above, shows that the members keep the order they were added in.
  EXPECT_EQ(std::prev(answer.end()).key(), "keyringLocked");
  EXPECT_EQ(answer.back(), false);
  EXPECT_EQ(answer.at("currentHash"), eula_hash());
  EXPECT_EQ(answer.at("currentHash").get<std::string>().size(), 64u);
  EXPECT_EQ(answer.at("text"), std::string(eula_text()));
  auto gate = require_eula();
  ASSERT_FALSE(gate);
  EXPECT_EQ(gate.error(), "EULA not accepted");
}

TEST_F(EulaCommands, AcceptingStoresOneCompactLineForTheCurrentTextAndOpensTheGate) {
  // Clock readings before and after the call bracket the stored time, which cannot be known in
  // advance.
  const auto before = unix_seconds(std::chrono::system_clock::now());
  auto answer = call("accept_eula");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(std::get<shell::Json>(*answer), shell::Json(nullptr));
  const auto after = unix_seconds(std::chrono::system_clock::now());

  ASSERT_TRUE(stored());
  const std::string record = *stored();
  const json parsed = json::parse(record);
  // Rebuilds the record from its own time and compares the text, which checks the hash, the
  // version, the key order and the absence of spaces in one go.
  EXPECT_EQ(record, serialize_acceptance_record({eula_hash(), parsed.at("accepted_at_unix").get<std::uint64_t>(), "2.4.0"}));
  EXPECT_GE(parsed.at("accepted_at_unix").get<std::uint64_t>(), before);
  EXPECT_LE(parsed.at("accepted_at_unix").get<std::uint64_t>(), after);

  const json now = status();
  EXPECT_EQ(now.at("accepted"), true);
  EXPECT_EQ(parsed.at("hash"), now.at("currentHash"));
  EXPECT_TRUE(require_eula());

  // A record for another text closes the gate again.
  store_->items[{"Quorel", "eula_acceptance"}] = serialize_acceptance_record({std::string(64, '0'), 1, "2.3.0"});
  EXPECT_EQ(status().at("accepted"), false);
  EXPECT_EQ(require_eula().error(), "EULA not accepted");
}

// A store that says when its first read is done, so a test can change the record after it.
struct StoreWatchingReads : testing::FakeSecretStore {
  platform::SecretResult<std::string> read(const std::string& service, const std::string& account) override {
    // The answer is taken before the signal, so whatever the test changes after waiting cannot
    // alter the first read.
    auto answer = FakeSecretStore::read(service, account);
    // fetch_add returns the count before adding, so only the first read sees 0. A second set_value
    // on the same promise would throw.
    if (reads.fetch_add(1) == 0) first_read.set_value();
    return answer;
  }
  std::atomic<int> reads{0};
  std::promise<void> first_read;
};

// A keyring that stalls: every read waits until `answer` is called, as a stopped Secret Service
// keeps its callers waiting until it runs again.
struct StallingStore : testing::FakeSecretStore {
  platform::SecretResult<std::string> read(const std::string& service, const std::string& account) override {
    std::unique_lock held(lock);
    // Counted before the wait, so a read that is still stalled already shows in reads_started().
    ++reads;
    changed.notify_all();
    // Waiting releases the lock, which lets answer() and the test take it. The predicate also lets
    // a read pass at once when `answered` is already true. After waking, the lock is held again,
    // so the lookup sees `items` as last changed under it.
    changed.wait(held, [this] { return answered; });
    return FakeSecretStore::read(service, account);
  }
  void answer() {
    std::lock_guard held(lock);
    answered = true;
    changed.notify_all();
  }
  int reads_started() {
    std::lock_guard held(lock);
    return reads;
  }
  // Guards `answered` and `reads`, and also `items` whenever a read may be running.
  std::mutex lock;
  std::condition_variable changed;
  bool answered = false;
  int reads = 0;
};

TEST_F(EulaCommands, TheStartUpReadAnswersOnlyTheFirstStatusAsTheDirectReadWould) {
  const std::string accepted = serialize_acceptance_record({eula_hash(), 1, "2.4.0"});
  // The last row fails with the `failure` kind; the `locked` kind, which leads to an unlock
  // prompt, has the next test to itself.
  const struct {
    const char* name;
    std::optional<std::string> record;
    std::optional<platform::SecretError> failure;
  } cases[] = {
      {"accepted", accepted, std::nullopt},
      {"no record", std::nullopt, std::nullopt},
      {"locked keyring", accepted, platform::SecretError{platform::SecretFault::failure, "the keyring is locked"}},
  };
  for (const auto& c : cases) {
    FakeApp app;
    auto store = std::make_shared<StoreWatchingReads>();
    if (c.record) store->items[{"Quorel", "eula_acceptance"}] = *c.record;
    store->read_failure = c.failure;
    // A second store with the same contents yields the expected status, so that this direct read
    // does not count in the watched store's `reads`.
    auto plain = testing::install_fake_secret_store();
    plain->items = store->items;
    plain->read_failure = c.failure;
    const EulaStatus direct = eula_status();
    set_credential_store(store);

    start_early_eula_status(app);
    // Without this wait the start-up read could run after the store is emptied below, and the
    // first answer would then prove nothing.
    ASSERT_EQ(store->first_read.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.name;
    // Changed after the start-up read: the first answer is that read, the next one reads again.
    store->items.clear();
    store->read_failure.reset();
    auto first = testing::invoke_and_wait(app, "get_eula_status", shell::Json::object(), std::chrono::seconds(10));
    auto second = testing::invoke_and_wait(app, "get_eula_status", shell::Json::object(), std::chrono::seconds(10));
    ASSERT_TRUE(first && second) << c.name;
    EXPECT_EQ(std::get<shell::Json>(*first), eula_status_json(direct)) << c.name;
    EXPECT_EQ(std::get<shell::Json>(*second), eula_status_json(eula_status())) << c.name;
    EXPECT_EQ(store->reads, 3) << c.name;  // the start-up read, the second answer's and the one above
  }
}

TEST_F(EulaCommands, OnALockedKeyringTheFirstStatusAnswersAtOnceAndAsksForTheUnlock) {
  // The record is valid, so the refusal that follows can come only from the lock.
  store_->items[{"Quorel", "eula_acceptance"}] = serialize_acceptance_record({eula_hash(), 1, "2.4.0"});
  store_->read_failure = SecretError{SecretFault::locked, "the keyring is locked"};
  start_early_eula_status(app_);
  const json locked = status();
  EXPECT_EQ(locked.at("accepted"), false);
  EXPECT_EQ(locked.at("keyringLocked"), true);
  EXPECT_EQ(locked.at("storageError"), "Your keyring is locked: unlock it, then try again");
  EXPECT_GE(store_->unlock_asks, 1);
  // A press meets the same lock, and says so.
  EXPECT_EQ(require_eula().error(), "Your keyring is locked: unlock it, then try again");

  // Unlocked by the person at the prompt: the record decides.
  store_->read_failure.reset();
  const json unlocked = status();
  EXPECT_EQ(unlocked.at("accepted"), true);
  EXPECT_EQ(unlocked.at("keyringLocked"), false);
  EXPECT_TRUE(require_eula());
  // Locked again later in the run: the acceptance read then stands, and nobody is prompted.
  store_->read_failure = SecretError{SecretFault::locked, "the keyring is locked"};
  // The count is compared for equality afterwards, because a single further prompt would already
  // be wrong once an acceptance is known.
  const int asks = store_->unlock_asks;
  EXPECT_TRUE(require_eula());
  EXPECT_EQ(status().at("accepted"), true);
  EXPECT_EQ(store_->unlock_asks, asks);
}

TEST_F(EulaCommands, AStalledKeyringNeverRefusesAKnownAcceptanceAndOneReadServesEveryCheck) {
  auto store = std::make_shared<StallingStore>();
  store->items[{"Quorel", "eula_acceptance"}] = serialize_acceptance_record({eula_hash(), 1, "2.4.0"});
  // Lets the first check through; its read would otherwise stall before any acceptance is known.
  store->answered = true;
  set_credential_store(store);
  ASSERT_TRUE(require_eula());  // known from here on
  {
    std::lock_guard held(store->lock);
    store->answered = false;
  }
  // Every check passes while the read they share still waits.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(require_eula());
  // One read belongs to the first check and one is shared by the three checks in the loop. If each
  // check started its own, the count would be 4.
  EXPECT_EQ(store->reads_started(), 2);
  // Meanwhile the record was deleted: once the keyring answers, that answer decides.
  {
    // The record goes while the shared read still waits, and under the lock that read will hold,
    // so the read finds an empty store when it wakes.
    std::lock_guard held(store->lock);
    store->items.clear();
  }
  store->answer();
  bool refused = false;
  // The woken read finishes on another thread, so a few checks may still pass on the known
  // acceptance. The loop ends at the first refusal and gives up after 100 tries.
  for (int i = 0; i < 100 && !refused; ++i) {
    auto gate = require_eula();
    refused = !gate && gate.error() == "EULA not accepted";
  }
  EXPECT_TRUE(refused);
  EXPECT_EQ(status().at("accepted"), false);
}

TEST_F(EulaCommands, AKnownAcceptanceOutlivesReadsThatFailButNotAnAnswerThatVoidsIt) {
  ASSERT_TRUE(call("accept_eula"));
  for (const SecretFault fault : {SecretFault::unreachable, SecretFault::locked, SecretFault::absent, SecretFault::failure}) {
    store_->read_failure = SecretError{fault, "cause"};
    EXPECT_TRUE(require_eula());
    EXPECT_EQ(status().at("accepted"), true);
    // While the acceptance holds, the failed read is not reported to the page either.
    EXPECT_EQ(status().at("storageError"), nullptr);
  }
  // The keyring answers again, with a record for another text: refused at once, and for good.
  store_->read_failure.reset();
  store_->items[{"Quorel", "eula_acceptance"}] = serialize_acceptance_record({std::string(64, '0'), 1, "2.3.0"});
  EXPECT_EQ(require_eula().error(), "EULA not accepted");
  store_->read_failure = SecretError{SecretFault::unreachable, "cause"};
  // The refusal outlives a failed read just as an acceptance does: the answer is still the plain
  // refusal, not the keyring's text.
  EXPECT_EQ(require_eula().error(), "EULA not accepted");
  EXPECT_EQ(status().at("accepted"), false);
}

TEST_F(EulaCommands, AnAcceptanceStoredBeforeTheFirstStatusVoidsTheStartUpRead) {
  auto store = std::make_shared<StoreWatchingReads>();
  // This store is empty, so the start-up read finds no record. Were that result kept, the first
  // status after accepting would say "not accepted".
  set_credential_store(store);
  start_early_eula_status(app_);
  // The read has to finish before the acceptance is stored, or it might see the new record and the
  // test would pass without anything being voided.
  ASSERT_EQ(store->first_read.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_TRUE(call("accept_eula"));
  EXPECT_EQ(status().at("accepted"), true);
}

TEST_F(EulaCommands, AcceptingHidesAndSizesForThePillButNeverShows) {
  auto pill = window_geometry(*window_, WindowMode::pill);
  ASSERT_TRUE(pill);
  // Working out the geometry above queries the window, and those entries must not mix with the
  // command's own.
  window_->log.clear();
  ASSERT_TRUE(call("accept_eula"));
  std::ostringstream place;
  place << "set_position logical " << pill->x << "," << pill->y;
  std::ostringstream size;
  size << "set_size " << pill->width << "x" << pill->height;
  // Streams format these numbers just as FakeWindow does, so the texts can be compared directly.
  // The order counts: focus is given up and the window hidden before it is resized and moved.
  EXPECT_EQ(changes(), (std::vector<std::string>{"set_focusable false", "hide", size.str(), place.str()}));
  EXPECT_FALSE(window_->visible);
  EXPECT_EQ(window_->focusable, false);  // a press that shows it before the page switches keeps the user's focus
}

TEST_F(EulaCommands, AcceptingMovesToTheSavedPillPositionOnlyWhileOnScreen) {
  settings(json{{"pillPosition", {{"x", 100}, {"y", 200}}}});
  ASSERT_TRUE(call("accept_eula"));
  ASSERT_TRUE(window_->position);
  // A saved position is in physical pixels, while the computed default checked further down is
  // logical.
  EXPECT_TRUE(window_->position->physical);
  EXPECT_EQ(window_->position->x, 100);
  EXPECT_EQ(window_->position->y, 200);

  FakeApp other;
  other.windows.push_back(std::make_unique<FakeWindow>("main"));
  FakeWindow& window = *other.windows.back();
  // On the 1920 by 1040 monitor, x = 100 is on screen, but 100000 lies far past the right edge, so
  // the saved position is ignored and the pill's default place is used.
  other.manage(std::make_shared<ConfigStore>("unused.json", json{{"pillPosition", {{"x", 100000}, {"y", 200}}}}));
  auto pill = window_geometry(window, WindowMode::pill);
  ASSERT_TRUE(record_eula_acceptance(other));
  ASSERT_TRUE(window.position);
  EXPECT_FALSE(window.position->physical);
  EXPECT_EQ(window.position->x, pill->x);
  EXPECT_EQ(window.position->y, pill->y);
}

TEST_F(EulaCommands, WindowFailuresAreIgnoredAndAFailedSizeSkipsThePosition) {
  const struct {
    const char* name;
    std::map<std::string, std::string> failures;
    std::optional<shell::Monitor> monitor;
    // Without usable monitor data there is no geometry, so not even the hide is requested. A
    // failed hide or position stops nothing else, but a failed size leaves out the position.
    std::vector<std::string> requests;  // names only
  } cases[] = {
      {"hide fails", {{"hide", "gone"}}, shell::Monitor{1.0, 0, 0, 1920, 1040}, {"set_focusable", "hide", "set_size", "set_position"}},
      {"size fails", {{"set_size", "gone"}}, shell::Monitor{1.0, 0, 0, 1920, 1040}, {"set_focusable", "hide", "set_size"}},
      {"position fails", {{"set_position", "gone"}}, shell::Monitor{1.0, 0, 0, 1920, 1040}, {"set_focusable", "hide", "set_size", "set_position"}},
      {"no monitor", {}, std::nullopt, {}},
      {"monitor query fails", {{"current_monitor", "gone"}}, shell::Monitor{1.0, 0, 0, 1920, 1040}, {}},
  };
  for (const auto& c : cases) {
    window_->log.clear();
    window_->failures = c.failures;
    window_->monitor = c.monitor;
    // Emptied each round, so that stored() can only find the record written in this one.
    store_->items.clear();
    auto answer = call("accept_eula");
    EXPECT_TRUE(answer) << c.name;
    EXPECT_TRUE(stored()) << c.name;
    std::vector<std::string> names;
    // Cuts an entry at its first space: "set_size 10x20" gives "set_size". "hide" has no space, so
    // find returns npos and substr keeps the whole word.
    for (const auto& entry : changes()) names.push_back(entry.substr(0, entry.find(' ')));
    EXPECT_EQ(names, c.requests) << c.name;
  }

  // This destroys the window, so window_ and changes() must not be used from here on.
  app_.windows.clear();
  store_->items.clear();
  EXPECT_TRUE(call("accept_eula")) << "no window at all";
  EXPECT_TRUE(stored());
}

TEST_F(EulaCommands, AFailedWriteAnswersTheStorageTextAndLeavesTheWindowAlone) {
  const std::string old = serialize_acceptance_record({std::string(64, 'a'), 5, "2.3.0"});
  store_->items[{"Quorel", "eula_acceptance"}] = old;
  store_->write_failure = SecretError{SecretFault::absent, "Cannot autolaunch D-Bus without X11 $DISPLAY"};
  window_->log.clear();
  auto answer = call("accept_eula");
  ASSERT_FALSE(answer);
  // The text is chosen by the kind of fault; the cause given with `absent` above does not appear
  // in it.
  EXPECT_EQ(answer.error(), "No keyring service is running: install gnome-keyring or KWallet, then restart Quorel");
  // Even queries are logged, so an empty log shows the window is not touched at all until the
  // write has succeeded.
  EXPECT_TRUE(window_->log.empty());
  EXPECT_TRUE(window_->visible);
  EXPECT_EQ(window_->width, 340);
  EXPECT_EQ(stored(), old);
}

TEST_F(EulaCommands, AStoreNeverReadInThisRunIsNotAcceptedAndSaysWhyNeverThatTheEulaIsNotAccepted) {
  // A valid record lies in the store throughout, so each refusal below is due to the failed read
  // alone. No read succeeds in any round, hence there is no earlier answer to fall back on.
  store_->items[{"Quorel", "eula_acceptance"}] = serialize_acceptance_record({eula_hash(), 1, "2.4.0"});
  // Three kinds map to fixed advice and drop the cause; `failure` appends it after "Platform
  // failure: ". Only `locked` sets the flag.
  const struct {
    SecretError error;
    const char* text;
    bool locked;
  } cases[] = {
      {{SecretFault::unreachable, "the Secret Service did not answer within 5 seconds"},
       "The keyring did not answer in time: try again in a moment", false},
      {{SecretFault::locked, "the keyring is locked"}, "Your keyring is locked: unlock it, then try again", true},
      {{SecretFault::absent, "no Secret Service"},
       "No keyring service is running: install gnome-keyring or KWallet, then restart Quorel", false},
      {{SecretFault::failure, "No such object"}, "Platform failure: No such object", false},
  };
  for (const auto& c : cases) {
    store_->read_failure = c.error;
    const json answer = status();
    EXPECT_EQ(answer.at("accepted"), false);
    EXPECT_EQ(answer.at("storageError"), c.text);
    EXPECT_EQ(answer.at("keyringLocked"), c.locked);
    // The gate gives the same text as the status, so a press and the page tell the same story.
    EXPECT_EQ(require_eula().error(), c.text);
  }
}

TEST_F(EulaCommands, AnAcceptanceTheKeyringDoesNotTakeInTimeIsKeptAndHoldsMeanwhile) {
  store_->write_failure = SecretError{SecretFault::unreachable, "the Secret Service did not answer within 5 seconds"};
  // Reads fail too, so the acceptance seen below cannot have come from the store.
  store_->read_failure = store_->write_failure;
  // An `unreachable` write still counts as success for the caller, unlike the `absent` one in the
  // failed write test.
  ASSERT_TRUE(call("accept_eula"));
  EXPECT_TRUE(require_eula());
  EXPECT_EQ(status().at("accepted"), true);
  // Nothing has reached the store, so the checks above rest on the acceptance kept in memory.
  EXPECT_FALSE(stored());
}

}  // namespace
}  // namespace quorel
