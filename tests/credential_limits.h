#pragma once

// The credential store's size limit, checked the same way against the in-memory store of the unit
// tests and the real Secret Service.
#include <string>

#include <gtest/gtest.h>

#include "credentials.h"

namespace quorel::testing {

inline const std::string kTooLong =
    "Value of 'password encoded as UTF-16' is longer than the platform limit of 2560 chars";

inline std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The limit counts UTF-16 code units: a character outside the BMP is two, one from U+0800 is one
// (but three bytes of UTF-8). A refused value leaves the old one in place.
inline void expect_utf16_limit(const char* entry) {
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
    ASSERT_TRUE(secret_set(entry, "old")) << c.name;
    auto outcome = secret_set(entry, c.value);
    if (c.stored) {
      EXPECT_TRUE(outcome) << c.name << ": " << outcome.error();
      EXPECT_EQ(secret_get(entry), c.value) << c.name;
    } else {
      ASSERT_FALSE(outcome) << c.name;
      EXPECT_EQ(outcome.error(), kTooLong) << c.name;
      EXPECT_EQ(secret_get(entry), "old") << c.name;
    }
  }
}

}  // namespace quorel::testing
