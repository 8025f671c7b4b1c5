/*
 * Tests how vocabulary entries are cleaned and limited, how they replace words in a transcript,
 * and how they are stored and read through commands. The first two parts call plain functions with
 * tables of cases. The storage part uses a fixture with a fake application and a settings store,
 * which can be given damaged lists directly. Reading is lenient and skips elements it cannot read,
 * while setting is strict and refuses the whole list, leaving the stored one unchanged.
 */
#include "vocabulary.h"

#include <gtest/gtest.h>

#include "files.h"
#include <unistd.h>

#include <clocale>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unicode/uloc.h>

#include "config.h"
#include "fake_app.h"
#include "lib.h"

namespace quorel {
namespace {

using json = nlohmann::json;
using testing::FakeApp;
using testing::RecordedCall;

std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// One entry can list several heard spellings, and each of them is replaced by the same written
// text.
Entry entry(std::vector<std::string> heard, std::string write) { return Entry{std::move(heard), std::move(write)}; }

// The copies are identical and valid. Since duplicates are not merged, the count given here is the
// count that the limit sees.
std::vector<Entry> many(std::size_t count) {
  return std::vector<Entry>(count, entry({"heard"}, "Write"));
}

TEST(NormalizeWhitespace, TrimsAndCollapsesEveryUnicodeSpace) {
  // A run of mixed spaces becomes one plain space, and runs at the ends disappear. No-break space,
  // ideographic space, line separator and U+0085 belong to white space, but U+200B and U+FEFF do
  // not and stay in the text.
  const std::pair<std::string, std::string> cases[] = {
      {"\tOpen\tAI ", "Open AI"},
      {"  open   ai   ", "open ai"},
      {"a\u00A0\u3000b\r\n\u2028c\u0085", "a b c"},
      {"\u3000", ""},
      {"\u00A0 \t", ""},
      {"\u200B", "\u200B"},  // zero-width space is no white space
      {"\uFEFFx", "\uFEFFx"},
      {"", ""},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(normalize_whitespace(input), expected) << input;
}

TEST(ValidateVocabulary, CleansTextsAndDropsEmptyEntries) {
  auto cleaned = validate_vocabulary({
      entry({"  open  ai   ", "", " "}, "\tOpen\tAI "),
      entry({"x"}, " \u3000 "),
      entry({" ", "\u00A0"}, "Nothing heard"),
      entry({}, "Empty list"),
      entry({"\u200B"}, "zw"),
  });
  ASSERT_TRUE(cleaned) << cleaned.error();
  // Two of five entries remain. An entry goes when its written text is blank or when no heard text
  // is left after cleaning. Blank spellings inside a surviving entry are dropped one by one.
  ASSERT_EQ(cleaned->size(), 2u);
  EXPECT_EQ((*cleaned)[0].write, "Open AI");
  EXPECT_EQ((*cleaned)[0].heard, std::vector<std::string>{"open ai"});
  EXPECT_EQ((*cleaned)[1].heard, std::vector<std::string>{"\u200B"});
}

TEST(ValidateVocabulary, EnforcesLimitsInCharactersWithExactMessages) {
  const std::string four_byte = "\U0001F600";
  // Ten usable spellings plus two blank ones: twelve are given, but exactly the permitted ten
  // remain after cleaning.
  std::vector<std::string> twelve_with_two_blank(10, "same");
  twelve_with_two_blank.push_back(" ");
  twelve_with_two_blank.push_back("");
  // One of the 201 entries has a blank written text and is dropped, which leaves exactly 200.
  std::vector<Entry> with_one_blank = many(201);
  with_one_blank[100].write = " ";
  std::vector<Entry> late_fault = many(250);
  // Index 229 is entry 230, beyond the limit of 200, so this list breaks two rules at once and
  // shows which one is reported.
  late_fault[229] = entry(std::vector<std::string>(11, "h"), "Late");
  std::vector<Entry> two_faults = many(6);
  // The third entry has a text that is too long and the fifth has too many spellings; only the
  // earlier fault may be named.
  two_faults[2] = entry({repeat("a", 81)}, "Third");
  two_faults[4] = entry(std::vector<std::string>(11, "h"), "Fifth");

  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::string error;  // empty: accepted
  };
  // Limits count code points after cleaning: 80 four-byte characters, 320 bytes, pass. An
  // over-long text is quoted by its first 20 code points and an ellipsis, so the e with a
  // combining accent appears ten times. Within an entry, heard texts are checked before the
  // written text. Texts of a dropped entry are not held against the list.
  const Case cases[] = {
      {"12 heard of which 2 blank", {entry(twelve_with_two_blank, "W")}, ""},
      {"11 heard", {entry(std::vector<std::string>(11, "h"), "  My  Term ")}, "\"My Term\" has more than 10 spellings"},
      {"80 four-byte characters", {entry({repeat(four_byte, 80)}, repeat(four_byte, 80))}, ""},
      {"81 four-byte characters",
       {entry({repeat(four_byte, 81)}, "W")},
       "\"" + repeat(four_byte, 20) + "\u2026\" is longer than 80 characters"},
      {"81 characters in the write text", {entry({"h"}, repeat("\u00E9", 81))},
       "\"" + repeat("\u00E9", 20) + "\u2026\" is longer than 80 characters"},
      {"combining marks count as characters",
       {entry({repeat("e\u0301", 41)}, "W")},  // 82 code points, 41 visible letters
       "\"" + repeat("e\u0301", 10) + "\u2026\" is longer than 80 characters"},
      {"heard text before write text",
       {entry({"ok", "b" + repeat("x", 80)}, repeat("w", 81))},
       "\"b" + repeat("x", 19) + "\u2026\" is longer than 80 characters"},
      {"over-long text in a dropped entry", {entry({repeat("x", 100)}, " ")}, ""},
      {"200 entries", many(200), ""},
      {"201 entries", many(201), "vocabulary is limited to 200 entries"},
      {"201 entries of which one is dropped", with_one_blank, ""},
      {"a fault in entry 230 beats the entry limit", late_fault, "\"Late\" has more than 10 spellings"},
      {"only the first fault", two_faults, "\"" + repeat("a", 20) + "\u2026\" is longer than 80 characters"},
  };
  for (const auto& c : cases) {
    auto result = validate_vocabulary(c.entries);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.name << ": " << result.error();
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), c.error) << c.name;
    }
  }
  // Duplicates survive and count towards the limit.
  auto twice = validate_vocabulary({entry({"a ", " a"}, "A")});
  ASSERT_TRUE(twice);
  // Both spellings become "a" by trimming, and neither is removed as a repeat.
  EXPECT_EQ((*twice)[0].heard, (std::vector<std::string>{"a", "a"}));
}

struct ApplyCase {
  const char* name;
  std::vector<Entry> entries;
  std::string text;
  std::string expected;
};

// A mismatch does not stop the loop, so one run reports each failing case by its name.
void expect_applied(const std::vector<ApplyCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(apply_vocabulary(c.text, c.entries), c.expected) << c.name;
}

TEST(ApplyVocabulary, MatchesWholeWordsCaseInsensitively) {
  // A match needs a boundary only on a side where the pattern itself ends in a word character.
  // ".net" starts with a full stop, so the p before it in "asp.net" does not matter, while "3d" is
  // refused inside "x3d". The transcript is not cleaned first: two spaces or a tab do not match
  // the single space of "open ai".
  const std::vector<Entry> openai = {entry({"open ai"}, "OpenAI")};
  const std::vector<Entry> ai = {entry({"ai"}, "AI")};
  const std::vector<Entry> mp3 = {entry({"mp3"}, "MP3")};
  expect_applied({
      {"lower case", openai, "i use open ai daily", "i use OpenAI daily"},
      {"title case", openai, "Open AI rocks", "OpenAI rocks"},
      {"capitals", openai, "OPEN AI", "OpenAI"},
      {"two spaces", openai, "open  ai", "open  ai"},
      {"tab", openai, "open\tai", "open\tai"},
      {"inside a word", ai, "said maize", "said maize"},
      {"punctuation around", ai, "ai-based, AI's (ai)", "AI-based, AI's (AI)"},
      {"digit after", mp3, "mp34", "mp34"},
      {"full stop after and end of text", mp3, "mp3. mp3", "MP3. MP3"},
      {"whole text", ai, "Ai", "AI"},
      {"pattern longer than text", openai, "open", "open"},
      {"no boundary on a non-alphanumeric side", {entry({".net"}, ".NET")}, "asp.net", "asp.NET"},
      {"empty vocabulary", {}, "  unchanged\t", "  unchanged\t"},
      {"empty heard text makes no rule", {entry({""}, "X")}, "abc", "abc"},
      {"letter after digit", {entry({"3d"}, "3D")}, "x3d 3d", "x3d 3D"},
      {"alphabetic mark counts as a word character", ai, "ai\u0345", "ai\u0345"},
      {"superscript digit counts as a word character", mp3, "mp3\u00B2", "mp3\u00B2"},
      {"Latin-1 punctuation is no word character", ai, "\u00ABai\u00BB", "\u00ABAI\u00BB"},
      {"invalid bytes are kept", ai, "\xFF" "ai \xC3", "\xFF" "AI \xC3"},
  });
}

TEST(ApplyVocabulary, ComparesFullLowerCaseMappingsPerCharacter) {
  expect_applied({
      {"Latin-1 capitals", {entry({"\u00E9t\u00E9"}, "summer")}, "\u00C9T\u00C9", "summer"},
      {"sigma", {entry({"\u03C3"}, "s")}, "\u03A3 \u03C2", "s \u03C2"},
      {"Kelvin sign", {entry({"k"}, "K!")}, "\u212A", "K!"},
      {"sharp s is not ss", {entry({"stra\u00DFe"}, "Street")}, "STRASSE strasse", "STRASSE strasse"},
      {"dotted capital I is not i", {entry({"i"}, "one")}, "\u0130", "\u0130"},
      {"dotted capital I matches itself", {entry({"\u0130"}, "dot")}, "\u0130", "dot"},
      // U+0130 lower-cases to two characters; per-character comparison must not shift what follows.
      {"expanding mapping keeps positions", {entry({"\u0130stanbul"}, "Istanbul")}, "x \u0130STANBUL y",
       "x Istanbul y"},
      // A combining acute is neither Alphabetic nor numeric, so it sets no word boundary; the precomposed
      // letter is a different character from e plus the mark.
      {"combining mark is its own character", {entry({"cafe"}, "Caf\u00E9")}, "cafe\u0301 caf\u00E9",
       "Caf\u00E9\u0301 caf\u00E9"},
      {"astral letters", {entry({"\U00010428"}, "deseret")}, "\U00010400", "deseret"},
  });
}

TEST(ApplyVocabulary, DoesNotDependOnTheProcessLocale) {
  // A Turkish default locale lower-cases I to dotless i; the comparison must stay locale-free.
  UErrorCode status = U_ZERO_ERROR;
  // The default locale belongs to the whole process, so it is kept and put back; otherwise later
  // tests would run under the Turkish one.
  const std::string previous = uloc_getDefault();
  uloc_setDefault("tr_TR", &status);
  ASSERT_TRUE(U_SUCCESS(status));
  const std::string result = apply_vocabulary("IBM \u0130", {entry({"ibm"}, "Big Blue"), entry({"i"}, "one")});
  status = U_ZERO_ERROR;
  uloc_setDefault(previous.c_str(), &status);
  EXPECT_EQ(result, "Big Blue \u0130");
  EXPECT_EQ(apply_vocabulary("Iz", {entry({"iz"}, "is")}), "is");
}

// At each position the longest pattern is tried first, and the order of the list settles a tie. In
// "new yorkers" the pattern "new yorker" fits but is followed by a letter, so "new" gets its turn
// at the same place. The search continues behind the replaced text, which is why "alpha" ends as
// "beta" and not as "gamma".
TEST(ApplyVocabulary, LongestFirstStableAndNeverRescans) {
  expect_applied({
      {"longer pattern wins", {entry({"york"}, "YORK"), entry({"new york"}, "New York")}, "new york and york",
       "New York and YORK"},
      {"earlier entry wins a tie", {entry({"abc"}, "first"), entry({"ABC"}, "second")}, "abc", "first"},
      {"earlier heard text wins a tie", {entry({"xy", "XY"}, "one")}, "xy", "one"},
      {"written text is not replaced again", {entry({"alpha"}, "beta"), entry({"beta"}, "gamma")}, "alpha beta",
       "beta gamma"},
      {"refused longer pattern yields to a shorter one", {entry({"new yorker"}, "X"), entry({"new"}, "NEW")},
       "new yorkers", "NEW yorkers"},
      {"boundaries look at the transcript, not the output", {entry({"a"}, "b1"), entry({"c"}, "D")}, "a c", "b1 D"},
      {"case of the write text", {entry({"github"}, "GitHub")}, "GITHUB github", "GitHub GitHub"},
  });
}

class VocabularyStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    use(json::object());
  }

  // Starts over with a new application and store. The values bypass the set_vocabulary command, so
  // a test can store lists that the command would refuse.
  void use(json values) {
    app_ = std::make_unique<FakeApp>();
    store_ = std::make_shared<ConfigStore>(dir_ / "config.json", std::move(values));
    app_->manage(store_);
  }

  Result<shell::Body> invoke(const std::string& command, shell::Json args = shell::Json::object()) {
    RecordedCall call(*app_, command, shell::Body{std::move(args)});
    EXPECT_TRUE(invoke_dispatch(call.call)) << command;
    // The answer is read as soon as the dispatcher returns, without waiting, so these commands
    // have to answer before that.
    EXPECT_TRUE(call.answer->has_value()) << command;
    return call.answer->value_or(fail("no answer"));
  }

  // Returned as text, so that the order of the keys is compared too.
  std::string vocabulary_answer() {
    auto answer = invoke("get_vocabulary");
    EXPECT_TRUE(answer);
    return std::get<shell::Json>(*answer).dump();
  }

  testing::ScratchDir dir_{"quorel-vocabulary"};
  std::unique_ptr<FakeApp> app_;
  std::shared_ptr<ConfigStore> store_;
};

TEST_F(VocabularyStoreTest, ReadsStoredFormsAndSkipsOnlyUnreadableElements) {
  // An element may be an object, where unknown keys are ignored, or a pair of heard list and
  // written text. A missing or differently capitalised key, a number among the spellings, a third
  // array element or a bare number makes it unreadable. A list of 201 valid entries breaks the
  // limit as a whole and reads as empty. What remains is cleaned on reading.
  const std::pair<json, std::string> cases[] = {
      {nullptr, "[]"},
      {"text", "[]"},
      {5, "[]"},
      {json::array({json{{"write", " Open  AI "}, {"heard", {"open ai", " "}}, {"extra", 1}}}),
       R"([{"heard":["open ai"],"write":"Open AI"}])"},
      {json::array({json::array({{"kuber netties"}, "Kubernetes"})}), R"([{"heard":["kuber netties"],"write":"Kubernetes"}])"},
      // One damaged element costs only itself.
      {json::array({json{{"heard", {"a"}}}, json{{"heard", {"b", 3}}, {"write", "B"}}, json::array({{"c"}, "C", 1}),
                    json{{"Heard", {"d"}}, {"write", "D"}}, 7, json{{"heard", {"e"}}, {"write", "E"}}}),
       R"([{"heard":["e"],"write":"E"}])"},
      {json(std::vector<json>(201, json{{"heard", {"h"}}, {"write", "W"}})), "[]"},
  };
  for (const auto& [stored, expected] : cases) {
    use(json{{"vocabulary", stored}});
    ::testing::internal::CaptureStdout();
    // Skipped elements are logged, so the output is captured to keep those lines out of the test
    // report.
    EXPECT_EQ(vocabulary_answer(), expected) << stored.dump();
    ::testing::internal::GetCapturedStdout();
    // Cleaning affects only the answer. The stored value keeps its spaces, extra keys and damaged
    // elements.
    EXPECT_EQ(config_get(*store_, "vocabulary"), std::optional<json>(stored)) << "the setting is not rewritten";
  }
  use(json::object());
  EXPECT_EQ(vocabulary_answer(), "[]");
}

TEST_F(VocabularyStoreTest, ADamagedListIsReportedOnceAndAgainOnlyWhenItChanges) {
  const auto warnings_of_reads = [&](const json& stored, int reads) {
    use(json{{"vocabulary", stored}});
    ::testing::internal::CaptureStdout();
    for (int i = 0; i < reads; ++i) load_vocabulary(*app_);
    const std::string out = ::testing::internal::GetCapturedStdout();
    std::size_t lines = 0;
    // Moves one character past each hit, as the search would otherwise find the same line again
    // without end.
    for (std::size_t at = 0; (at = out.find("[vocabulary] skipped stored entry", at)) != std::string::npos; ++at) ++lines;
    return lines;
  };
  const json good = json{{"heard", {"e"}}, {"write", "E"}};
  const json damaged = json::array({json{{"heard", {"a"}}}, good, 7});
  // The object without a written text and the bare 7 are damaged, which makes two lines. The
  // second and third reads of the same list add none.
  EXPECT_EQ(warnings_of_reads(damaged, 3), 2u) << "one line per damaged element, once";
  EXPECT_EQ(warnings_of_reads(json::array({good, 7}), 2), 1u) << "a changed list is reported again";
  // The intact list is read between two lists with the same damage, so the next step can show that
  // an earlier report does not silence a new one.
  EXPECT_EQ(warnings_of_reads(json::array({good}), 1), 0u);
  EXPECT_EQ(warnings_of_reads(json::array({good, 7}), 1), 1u) << "damage that comes back is reported again";
}

TEST_F(VocabularyStoreTest, SetVocabularyStoresTheCleanedListOrRejectsUnchanged) {
  ASSERT_TRUE(invoke("set_vocabulary", {{"entries", shell::Json::array({shell::Json{{"write", "\tOpen\tAI "},
                                                                                     {"heard", {" open  ai ", ""}}}})}}));
  const json cleaned = json::parse(R"([{"heard":["open ai"],"write":"Open AI"}])");
  // What is stored is the cleaned form, not the text as it was sent.
  EXPECT_EQ(config_get(*store_, "vocabulary"), std::optional<json>(cleaned));

  shell::Json too_many = shell::Json::array();
  for (int i = 0; i < 201; ++i) too_many.push_back(shell::Json{{"heard", {"h"}}, {"write", "W"}});
  auto refused = invoke("set_vocabulary", {{"entries", too_many}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "vocabulary is limited to 200 entries");
  // The earlier list must survive the refusal; nothing of the long list is saved, not even its
  // first 200 entries.
  EXPECT_EQ(config_get(*store_, "vocabulary"), std::optional<json>(cleaned));

  // Reading stored settings would skip such an element, but here it refuses the whole call and
  // names the missing field.
  auto unreadable = invoke("set_vocabulary", {{"entries", shell::Json::array({shell::Json{{"heard", {"h"}}}})}});
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), "invalid args `entries` for command `set_vocabulary`: missing field `write`");
  auto not_a_list = invoke("set_vocabulary", {{"entries", "x"}});
  ASSERT_FALSE(not_a_list);
  EXPECT_EQ(not_a_list.error(), "invalid args `entries` for command `set_vocabulary`: invalid type: string \"x\", expected a sequence");
  EXPECT_EQ(config_get(*store_, "vocabulary"), std::optional<json>(cleaned));

  // The only entry has a blank written text, so the call succeeds with nothing left to store.
  ASSERT_TRUE(invoke("set_vocabulary", {{"entries", shell::Json::array({shell::Json{{"heard", {"h"}}, {"write", " "}}})}}));
  EXPECT_FALSE(config_get(*store_, "vocabulary")) << "an empty list removes the key";
  EXPECT_EQ(vocabulary_answer(), "[]");
}

}  // namespace
}  // namespace quorel
