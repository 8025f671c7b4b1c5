/*
 * Checks how secrets are stored, read and deleted, and how a value is held in memory while the
 * storage does not answer. The functions under test take no store argument: a store is installed
 * beforehand, and each test installs its own fake, or removes it, before relying on the result.
 * Tests set failures on the fake and look into its items to see what really arrived. Where a
 * background thread writes as well, the fake is one guarded by a mutex.
 */
#include "credentials.h"

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../credential_limits.h"

#include "fake_secrets.h"

namespace quorel {
namespace {

using platform::SecretError;
using platform::SecretFault;

// Installs a fresh fake store for each test. The shared pointer lets a test preset failures and
// inspect the items behind the back of the functions it checks.
class CredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override { store_ = testing::install_fake_secret_store(); }
  std::shared_ptr<testing::FakeSecretStore> store_;
};

// The second write replaces the first, so a single item remains. Its key is the pair of service
// and entry name, and an entry that was not written reads as no value.
TEST_F(CredentialsTest, KeepsEachEntryUnderTheServiceQuorel) {
  ASSERT_TRUE(secret_set("openrouter_api_key", "sk-or-1"));
  ASSERT_TRUE(secret_set("openrouter_api_key", "sk-or-2"));
  ASSERT_EQ(store_->items.size(), 1u);
  EXPECT_EQ(store_->items.begin()->first, (testing::FakeSecretStore::Key{"Quorel", "openrouter_api_key"}));
  EXPECT_EQ(secret_get("openrouter_api_key"), "sk-or-2");
  EXPECT_EQ(secret_get("eula_acceptance"), std::nullopt);
}

// The limit counts UTF-16 units, not bytes or characters: a character outside the Basic
// Multilingual Plane takes two units but four bytes in UTF-8.
TEST_F(CredentialsTest, RefusesMoreThan1280Utf16UnitsAndKeepsTheOldValue) {
  testing::expect_utf16_limit("openrouter_api_key");
}

TEST_F(CredentialsTest, RefusesTextThatIsNotUtf8) {
  for (const std::string bad : {"\xFF", "ab\xC3", "\xED\xA0\x80" /* a surrogate */, "\xC0\xAF" /* overlong */,
                                "\xF4\x90\x80\x80" /* above U+10FFFF */}) {
    // A good value is stored anew in each round, so the read after the refusal shows that the old
    // value was kept.
    ASSERT_TRUE(secret_set("openrouter_api_key", "old"));
    auto outcome = secret_set("openrouter_api_key", bad);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "The value is not valid UTF-8 text");
    EXPECT_EQ(secret_get("openrouter_api_key"), "old");
  }
}

// Four of the faults map to a fixed sentence and drop the storage's own text. The failure row is
// the exception, which passes that text on after a prefix.
TEST_F(CredentialsTest, AnswersTheStorageErrorTexts) {
  const struct {
    SecretError error;
    std::string text;
  } cases[] = {
      {{SecretFault::absent, "The name org.freedesktop.secrets was not provided by any .service files"},
       "No keyring service is running: install gnome-keyring or KWallet, then restart Quorel"},
      {{SecretFault::locked, "the keyring is locked and its unlock prompt was dismissed"},
       "Your keyring is locked: unlock it, then try again"},
      {{SecretFault::unreachable, "the Secret Service did not answer within 5 seconds"},
       "The keyring did not answer in time: try again in a moment"},
      {{SecretFault::failure, "Cannot create an item in a locked collection"},
       "Platform failure: Cannot create an item in a locked collection"},
      {{SecretFault::not_found, "no such item"}, "No matching credential found"},
  };
  for (const auto& c : cases) {
    // The same fault is set for all three operations, so one round covers write, read and delete.
    store_->write_failure = c.error;
    store_->remove_failure = c.error;
    store_->read_failure = c.error;
    auto written = secret_set("openrouter_api_key", "sk");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), c.text);
    // A read has no way to report a cause: a storage fault looks the same as an absent entry.
    EXPECT_EQ(secret_get("openrouter_api_key"), std::nullopt);
    auto removed = secret_delete("openrouter_api_key");
    if (c.error.fault == SecretFault::not_found) {
      EXPECT_TRUE(removed) << "a missing entry is already deleted";
    } else {
      ASSERT_FALSE(removed);
      EXPECT_EQ(removed.error(), c.text);
    }
  }
}

// The fake's write, guarded: the thread that writes kept values again runs beside the test.
struct GuardedStore : testing::FakeSecretStore {
  // Holds the lock across the count and the base class's write. The count goes up first, so
  // refused attempts are counted too.
  platform::SecretResult<void> write(const std::string& service, const std::string& account, const std::string& value) override {
    std::lock_guard held(lock);
    ++writes;
    return FakeSecretStore::write(service, account, value);
  }
  // Passing no value clears the failure. The lock is needed because the background thread may be
  // writing at that moment.
  void fail_writes(std::optional<SecretError> failure) {
    std::lock_guard held(lock);
    write_failure = std::move(failure);
  }
  // Looks into the items directly. secret_get would not do here, because it can also answer from a
  // value that is still held in memory.
  std::optional<std::string> kept_in_store(const std::string& entry) {
    std::lock_guard held(lock);
    auto found = items.find({"Quorel", entry});
    if (found == items.end()) return std::nullopt;
    return found->second;
  }
  // Not recursive: a thread that holds it must not call the methods above, which take it
  // themselves.
  std::mutex lock;
  int writes = 0;
};

// Waits, within a bound, until the storage has taken or refused the kept value.
SecretSaving settled(const std::string& entry) {
  // At most 300 pauses of 50 ms, about 15 seconds. If the value is still waiting after that, the
  // caller's own check on saving fails instead of the test hanging.
  for (int i = 0; i < 300 && secret_saving(entry).saving; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return secret_saving(entry);
}

TEST(KeptSecrets, AValueTheKeyringDoesNotTakeInTimeIsKeptReadableAndStoredOnceItAnswers) {
  auto store = std::make_shared<GuardedStore>();
  set_credential_store(store);
  const SecretError stalled{SecretFault::unreachable, "the Secret Service did not answer within 5 seconds"};
  store->fail_writes(stalled);
  // A result of true means stored and false means held for a later attempt. A storage that does
  // not answer therefore counts as success with false, not as an error.
  auto kept = secret_keep("openrouter_api_key", "sk-or-kept");
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_FALSE(*kept);
  EXPECT_TRUE(secret_saving("openrouter_api_key").saving);
  EXPECT_EQ(secret_get("openrouter_api_key"), "sk-or-kept");  // usable meanwhile
  EXPECT_EQ(secrets_still_kept(), std::vector<std::string>{"openrouter_api_key"});  // what a quit now would lose

  store->fail_writes(std::nullopt);
  // Nothing calls secret_keep again here: once writes succeed, the background thread has to
  // deliver the value by itself.
  const SecretSaving done = settled("openrouter_api_key");
  EXPECT_FALSE(done.saving);
  EXPECT_EQ(done.error, std::nullopt);
  EXPECT_TRUE(secrets_still_kept().empty());
  EXPECT_EQ(store->kept_in_store("openrouter_api_key"), "sk-or-kept");

  // A value that answers at once is simply stored.
  EXPECT_EQ(secret_keep("openrouter_api_key", "sk-or-2"), Result<bool>(true));
  EXPECT_EQ(store->kept_in_store("openrouter_api_key"), "sk-or-2");
}

// Goes through the two other ways a held value can end. An unreachable storage is tried again,
// while a locked one is a final answer that drops the value and leaves an error to be read.
TEST(KeptSecrets, AKeptValueEndsWithTheStoragesRefusalOrADeleteAndNeverOutlivesIt) {
  auto store = std::make_shared<GuardedStore>();
  set_credential_store(store);
  store->fail_writes(SecretError{SecretFault::unreachable, "stalled"});
  ASSERT_EQ(secret_keep("openrouter_api_key", "sk-or-1"), Result<bool>(false));
  store->fail_writes(SecretError{SecretFault::locked, "the keyring is locked and its unlock prompt was dismissed"});
  const SecretSaving refused = settled("openrouter_api_key");
  EXPECT_FALSE(refused.saving);
  EXPECT_EQ(refused.error, "Your keyring is locked: unlock it, then try again");
  EXPECT_EQ(secret_get("openrouter_api_key"), std::nullopt);

  store->fail_writes(SecretError{SecretFault::unreachable, "stalled"});
  ASSERT_EQ(secret_keep("openrouter_api_key", "sk-or-2"), Result<bool>(false));
  // Holding a new value clears the error left by the earlier refusal.
  EXPECT_EQ(secret_saving("openrouter_api_key").error, std::nullopt);
  // Writes still fail here but deletes do not, so the delete succeeds and must also drop the value
  // that is waiting in memory.
  ASSERT_TRUE(secret_delete("openrouter_api_key"));
  EXPECT_FALSE(secret_saving("openrouter_api_key").saving);
  EXPECT_EQ(secret_get("openrouter_api_key"), std::nullopt);
  // The keyring answers again: nothing deleted comes back.
  store->fail_writes(std::nullopt);
  // The lambda gives up the lock as soon as the number is read. Holding it through the pause would
  // block a stray write and hide the very thing the test looks for.
  const int writes = [&] {
    std::lock_guard held(store->lock);
    return store->writes;
  }();
  std::this_thread::sleep_for(std::chrono::seconds(3));  // past one retry pause: no write is due
  EXPECT_EQ(store->kept_in_store("openrouter_api_key"), std::nullopt);
  std::lock_guard held(store->lock);
  EXPECT_EQ(store->writes, writes);
}

// The first delete runs on an empty store and still succeeds, so a caller need not check whether
// the entry exists.
TEST_F(CredentialsTest, DeletesAndTreatsAMissingEntryAsDeleted) {
  EXPECT_TRUE(secret_delete("openrouter_api_key"));
  ASSERT_TRUE(secret_set("openrouter_api_key", "sk"));
  EXPECT_TRUE(secret_delete("openrouter_api_key"));
  EXPECT_EQ(secret_get("openrouter_api_key"), std::nullopt);
  EXPECT_TRUE(store_->items.empty());
}

TEST_F(CredentialsTest, ReadsBytesThatAreNotUtf8AsAbsent) {
  // Placed in the store directly, because secret_set would refuse these bytes.
  store_->items[{"Quorel", "openrouter_api_key"}] = "sk\xFF";
  EXPECT_EQ(secret_get("openrouter_api_key"), std::nullopt);
}

TEST_F(CredentialsTest, WithoutAStoreWritesFailAndReadsAnswerNothing) {
  // Takes away the store that SetUp installed. Writes and deletes then give an error text, while a
  // read again answers just no value.
  set_credential_store(nullptr);
  const std::string text = "No default store has been set, so cannot search or create entries";
  EXPECT_EQ(secret_set("openrouter_api_key", "sk").error(), text);
  EXPECT_EQ(secret_delete("openrouter_api_key").error(), text);
  EXPECT_EQ(secret_get("openrouter_api_key"), std::nullopt);
}

}  // namespace
}  // namespace quorel
