#include "asset_host.h"

#include <gtest/gtest.h>

#include <string>

#include "asset_host_stand_in.h"

namespace quorel {
namespace {

using namespace std::string_literals;

struct MemberCase {
  const char* name;
  std::string document;
  MemberRule rule;
  std::string expect;  // "text:<value>", "none", or "error:" and a fragment of the error
};

// Folds the nested result into one string so that a table row can state its expectation as plain
// text. The outer level is tested first, because the optional inside can be read only from a
// successful result. A failure gives "error:" and the message, a present member "text:" and its
// value, an absent or null one "none".
std::string outcome(const Result<std::optional<std::string>>& read) {
  if (!read) return "error:" + read.error();
  return *read ? "text:" + **read : "none";
}

TEST(AssetDocument, ReadsOneMemberOfOneObjectAndNothingAround) {
  const auto required = MemberRule::required_text;
  const auto optional = MemberRule::optional_text_or_null;
  const MemberCase cases[] = {
      {"plain", R"({"version":"2.5.0"})", required, "text:2.5.0"},
      {"JSON whitespace around", " \r\n\t{\"version\":\"2.5.0\"}\n\t ", required, "text:2.5.0"},
      {"other members of any shape ignored", R"({"a":[[{"version":1}]],"version":"1.0.0","b":{"version":[]},"a":2})",
       required, "text:1.0.0"},
      {"escaped key names the member", R"({"versio\u006e":"3.0.0"})", required, "text:3.0.0"},
      {"empty document", "", required, "error:unexpected end of input"},
      {"only whitespace", "  \n", required, "error:unexpected end of input"},
      {"trailing text", R"({"version":"2.5.0"} x)", required, "error:expected end of input"},
      {"second document", R"({"version":"2.5.0"}{})", required, "error:expected end of input"},
      {"byte-order mark", "\xEF\xBB\xBF{\"version\":\"2.5.0\"}", required, "error:byte-order mark"},
      {"member given twice", R"({"version":"2.5.0","version":"2.5.0"})", required, "error:duplicate field `version`"},
      {"member missing", R"({"latest":"2.5.0"})", required, "error:missing field `version`"},
      {"member null where required", R"({"version":null})", required,
       "error:invalid type: null, expected a string for field `version`"},
      {"member a number", R"({"version":250})", required, "error:invalid type: integer `250`, expected a string"},
      {"member a fraction", R"({"version":2.5})", required, "error:invalid type: floating point `2.5`"},
      {"member an object", R"({"version":{"major":2}})", required, "error:invalid type: map"},
      {"member an array", R"({"version":["2.5.0"]})", required, "error:invalid type: sequence"},
      {"document an array", R"([{"version":"2.5.0"}])", required, "error:invalid type: sequence, expected an object"},
      {"document a string", R"("2.5.0")", required, "error:invalid type: string \"2.5.0\", expected an object"},
      {"single quotes", R"({'version':'2.5.0'})", required, "error:parse error"},
      {"comment", R"({"version":"2.5.0"/* c */})", required, "error:parse error"},
      {"broken UTF-8 inside a text", "{\"version\":\"2.5\xff\"}", required, "error:parse error"},
      {"optional absent", R"({})", optional, "none"},
      {"optional null", R"({"defaultEnhancerModel":null})", optional, "none"},
      {"optional text", R"({"defaultEnhancerModel":" a/b "})", optional, "text: a/b "},
      {"optional null twice", R"({"defaultEnhancerModel":null,"defaultEnhancerModel":"a/b"})", optional,
       "error:duplicate field `defaultEnhancerModel`"},
      {"optional number", R"({"defaultEnhancerModel":5})", optional,
       "error:invalid type: integer `5`, expected a string or null for field `defaultEnhancerModel`"},
  };
  for (const auto& c : cases) {
    const std::string name = c.rule == required ? "version" : "defaultEnhancerModel";
    const std::string got = outcome(read_text_member(c.document, name, c.rule));
    if (c.expect.starts_with("error:")) {
      EXPECT_TRUE(got.starts_with("error:")) << c.name << ": " << got;
      // The prefix "error:" is six characters long, so substr(6) leaves the fragment, which may
      // stand anywhere in the message. A row can thus leave out the rest of the wording.
      EXPECT_NE(got.find(c.expect.substr(6)), std::string::npos) << c.name << ": " << got;
    } else {
      // Compared whole, which is how the row with " a/b " shows that blanks around the text are
      // kept.
      EXPECT_EQ(got, c.expect) << c.name;
    }
  }
}

TEST(AssetDocument, DeeplyNestedIgnoredMemberIsWalkedWithoutRecursion) {
  // The brackets nest 200,000 arrays. A walk that used a stack frame for each level would risk
  // running out of stack before it reached the member behind them.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  EXPECT_EQ(
      outcome(read_text_member(R"({"junk":)" + deep + R"(,"version":"2.5.0"})", "version", MemberRule::required_text)),
      "text:2.5.0");
}

TEST(AssetDocument, FetchGivesTheBodyOrTheStatusTextAndRefusesAnOverlongAnswer) {
  testing::AssetHostStandIn host;
  ASSERT_TRUE(host.running());
  host.serve("/ok.json", 200, R"({"a":1})");
  host.serve("/gone.json", 404, "not here");
  host.serve("/busy.json", 503, "");
  host.serve("/moved.json", 304, "");
  // One byte over the limit must fail and exactly the limit must pass, so this pair fixes the
  // boundary as inclusive.
  host.serve("/huge.json", 200, std::string(asset_document_limit + 1, ' '));
  host.serve("/limit.json", 200, std::string(asset_document_limit, ' '));

  EXPECT_EQ(fetch_asset_document(host.url("/ok.json")), R"({"a":1})");
  EXPECT_EQ(fetch_asset_document(host.url("/gone.json")).error(), "HTTP 404 Not Found");
  EXPECT_EQ(fetch_asset_document(host.url("/busy.json")).error(), "HTTP 503 Service Unavailable");
  // Only 400 to 599 are failures here; what the body then is decides the rest.
  EXPECT_EQ(fetch_asset_document(host.url("/moved.json")), "");
  EXPECT_EQ(fetch_asset_document(host.url("/huge.json")).error(), "the answer is longer than 1048576 bytes");
  EXPECT_EQ(fetch_asset_document(host.url("/limit.json"))->size(), asset_document_limit);
  // Nothing listens on port 1.
  auto refused = fetch_asset_document("http://127.0.0.1:1/version.json");
  // A fatal check, because error() on the next line may be read only from a failed result.
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().empty());
}

TEST(LogEscaping, ControlCharactersAndBrokenBytesBecomeEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain text, quotes \" and \\ kept", "plain text, quotes \" and \\ kept"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {"\x1b[31mred\x7f"s, "\\u{1b}[31mred\\u{7f}"},
      {"nul\0byte"s, "nul\\u{0}byte"},
      {"c1 \xC2\x85 next line", "c1 \\u{85} next line"},
      {"line\xE2\x80\xA8sep\xE2\x80\xA9para", "line\\u{2028}sep\\u{2029}para"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"bad \xff\xfe end", "bad \\xff\\xfe end"},
      {"overlong \xC0\x8A", "overlong \\xc0\\x8a"},
      {"surrogate \xED\xA0\x80", "surrogate \\xed\\xa0\\x80"},
      {"cut \xE2\x82", "cut \\xe2\\x82"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(escape_for_log(input), expected) << expected;
}

}  // namespace
}  // namespace quorel
