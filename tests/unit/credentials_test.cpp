#include "credentials.h"

#include <string>

#include <gtest/gtest.h>

#include "../credential_limits.h"

#include "fake_secrets.h"

namespace quorel {
namespace {

using platform::SecretError;
using platform::SecretFault;

class CredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override { store_ = testing::install_fake_secret_store(); }
  std::shared_ptr<testing::FakeSecretStore> store_;
};

TEST_F(CredentialsTest, KeepsEachEntryUnderTheServiceQuorel) {
  ASSERT_TRUE(secret_set("openrouter_api_key", "sk-or-1"));
  ASSERT_TRUE(secret_set("openrouter_api_key", "sk-or-2"));
  ASSERT_EQ(store_->items.size(), 1u);
  EXPECT_EQ(store_->items.begin()->first, (testing::FakeSecretStore::Key{"Quorel", "openrouter_api_key"}));
  EXPECT_EQ(secret_get("openrouter_api_key"), "sk-or-2");
  EXPECT_EQ(secret_get("eula_acceptance"), std::nullopt);
}

TEST_F(CredentialsTest, RefusesMoreThan1280Utf16UnitsAndKeepsTheOldValue) {
  testing::expect_utf16_limit("openrouter_api_key");
}

TEST_F(CredentialsTest, RefusesTextThatIsNotUtf8) {
  for (const std::string bad : {"\xFF", "ab\xC3", "\xED\xA0\x80" /* a surrogate */, "\xC0\xAF" /* overlong */,
                                "\xF4\x90\x80\x80" /* above U+10FFFF */}) {
    ASSERT_TRUE(secret_set("openrouter_api_key", "old"));
    auto outcome = secret_set("openrouter_api_key", bad);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "The value is not valid UTF-8 text");
    EXPECT_EQ(secret_get("openrouter_api_key"), "old");
  }
}

TEST_F(CredentialsTest, AnswersTheStorageErrorTexts) {
  const struct {
    SecretError error;
    std::string text;
  } cases[] = {
      {{SecretFault::unreachable, "The name org.freedesktop.secrets was not provided by any .service files"},
       "Couldn't access platform storage: The name org.freedesktop.secrets was not provided by any .service files"},
      {{SecretFault::failure, "Cannot create an item in a locked collection"},
       "Platform failure: Cannot create an item in a locked collection"},
      {{SecretFault::not_found, "no such item"}, "No matching credential found"},
  };
  for (const auto& c : cases) {
    store_->write_failure = c.error;
    store_->remove_failure = c.error;
    store_->read_failure = c.error;
    auto written = secret_set("openrouter_api_key", "sk");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), c.text);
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

TEST_F(CredentialsTest, DeletesAndTreatsAMissingEntryAsDeleted) {
  EXPECT_TRUE(secret_delete("openrouter_api_key"));
  ASSERT_TRUE(secret_set("openrouter_api_key", "sk"));
  EXPECT_TRUE(secret_delete("openrouter_api_key"));
  EXPECT_EQ(secret_get("openrouter_api_key"), std::nullopt);
  EXPECT_TRUE(store_->items.empty());
}

TEST_F(CredentialsTest, ReadsBytesThatAreNotUtf8AsAbsent) {
  store_->items[{"Quorel", "openrouter_api_key"}] = "sk\xFF";
  EXPECT_EQ(secret_get("openrouter_api_key"), std::nullopt);
}

TEST_F(CredentialsTest, WithoutAStoreWritesFailAndReadsAnswerNothing) {
  set_credential_store(nullptr);
  const std::string text = "No default store has been set, so cannot search or create entries";
  EXPECT_EQ(secret_set("openrouter_api_key", "sk").error(), text);
  EXPECT_EQ(secret_delete("openrouter_api_key").error(), text);
  EXPECT_EQ(secret_get("openrouter_api_key"), std::nullopt);
}

}  // namespace
}  // namespace quorel
