#include "credentials.h"

#include <string>

#include <gtest/gtest.h>

#include "fake_secrets.h"

namespace quorel {
namespace {

using platform::SecretError;
using platform::SecretFault;

const std::string kTooLong = "Value of 'password encoded as UTF-16' is longer than the platform limit of 2560 chars";

std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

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

// The limit counts UTF-16 code units: a character outside the BMP is two, one from U+0800 is one
// (but three bytes of UTF-8).
TEST_F(CredentialsTest, RefusesMoreThan1280Utf16UnitsAndKeepsTheOldValue) {
  const std::string astral = "\xF0\x9F\x8E\x99";  // U+1F399, a surrogate pair
  const std::string euro = "\xE2\x82\xAC";        // U+20AC
  const struct {
    const char* name;
    std::string value;
    bool stored;
  } cases[] = {
      {"1280 ASCII", std::string(1280, 'k'), true},
      {"1281 ASCII", std::string(1281, 'k'), false},
      {"640 astral", repeat(astral, 640), true},
      {"640 astral and one more unit", repeat(astral, 640) + "k", false},
      {"1279 ASCII and one astral", std::string(1279, 'k') + astral, false},
      {"1280 three-byte characters", repeat(euro, 1280), true},
      {"empty", "", true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(secret_set("openrouter_api_key", "old")) << c.name;
    auto outcome = secret_set("openrouter_api_key", c.value);
    if (c.stored) {
      EXPECT_TRUE(outcome) << c.name << ": " << outcome.error();
      EXPECT_EQ(secret_get("openrouter_api_key"), c.value) << c.name;
    } else {
      ASSERT_FALSE(outcome) << c.name;
      EXPECT_EQ(outcome.error(), kTooLong) << c.name;
      EXPECT_EQ(secret_get("openrouter_api_key"), "old") << c.name;
    }
  }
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
