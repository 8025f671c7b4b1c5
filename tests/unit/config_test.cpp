/*
 * Exercises loading, reading and saving a JSON settings file in a real temporary directory. Load
 * tests hand bytes to config_load through a file and check the returned object, the untouched
 * file, the copy set aside and the log line on standard output. Save tests build a ConfigStore
 * from a path and a starting object, change it through config_set_and_save and compare the exact
 * bytes on disk with what config_get answers. The failure tests check that disk and memory agree
 * after a refused save: both still hold the state from before it.
 */
#include "config.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "files.h"

namespace quorel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using testing::read_bytes;
using testing::write_bytes;

// True when the text is exactly what the operating system says for some error number: no prefix,
// no decoration.
bool is_os_error_text(const std::string& text) {
  // Compares whole messages, so "No such file or directory" matches while "open: No such file or
  // directory" does not. Zero is left out because it stands for success, not an error.
  for (int error = 1; error < 200; ++error) {
    if (std::error_code(error, std::generic_category()).message() == text) return true;
  }
  return false;
}

// Gives every test its own directory, so config.json and the files that appear beside it (.tmp,
// .invalid) cannot leak from one test into the next. The directory starts empty; a test that needs
// a config.json writes it first.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the pattern must be a writable string,
    // and afterwards it holds the name of the directory created.
    std::string pattern = (fs::temp_directory_path() / "quorel-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = dir_ / "config.json";
  }
  void TearDown() override {
    // The overload with an error code does not throw, so a failed clean-up cannot turn a passed
    // test into a failed one.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path dir_;
  fs::path path_;
};

// One input for config_load with the object it must return. A missing file and an empty file are
// different cases: the first has no bytes and is normal, the second has zero bytes and counts as
// unusable.
struct LoadCase {
  const char* name;
  std::optional<std::string> bytes;  // nullopt: no file at all
  json expected;
  bool kept_aside;  // an unusable file must be copied to config.json.invalid
};

// Unusable content is not reported as an error to the caller. The result is an empty object, and
// the evidence is the copy and one warning, so all three are checked together for each row.
TEST_F(ConfigTest, LoadAcceptsOnlyOneUtf8ObjectAndKeepsUnusableFilesAside) {
  // The depth rows sit on either side of the limit: the outer object is level one, so 63 arrays
  // inside it make 64 levels and load, while 64 arrays make 65 and are refused. The last row has
  // 100 brackets inside a string, which must not count as depth, and an escaped quote that must
  // not end the string early.
  const std::vector<LoadCase> cases = {
      {"missing", std::nullopt, json::object(), false},
      {"object", R"({"a":1,"b":{"c":[true,null,"x"]}})", json{{"a", 1}, {"b", {{"c", {true, nullptr, "x"}}}}}, false},
      {"json whitespace around", " \t\r\n{\"a\":true}\n\t \r", json{{"a", true}}, false},
      {"duplicate key keeps the last", R"({"a":1,"b":2,"a":3})", json{{"a", 3}, {"b", 2}}, false},
      {"non-ascii text", "{\"w\":\"caf\xC3\xA9 \xF0\x9F\x8E\xA4\"}", json{{"w", "caf\xC3\xA9 \xF0\x9F\x8E\xA4"}}, false},
      {"empty file", "", json::object(), true},
      {"byte-order mark", "\xEF\xBB\xBF{\"a\":1}", json::object(), true},
      {"invalid utf-8 byte", "{\"a\":\"\xFF\"}", json::object(), true},
      {"overlong utf-8", "{\"a\":\"\xC0\xAF\"}", json::object(), true},
      {"utf-8 surrogate", "{\"a\":\"\xED\xA0\x80\"}", json::object(), true},
      {"top-level array", R"([{"a":1}])", json::object(), true},
      {"top-level string", R"("a")", json::object(), true},
      {"text after the object", R"({"a":1} x)", json::object(), true},
      {"second object", R"({"a":1}{})", json::object(), true},
      {"comment", "{\"a\":1} // note", json::object(), true},
      {"form feed is no json whitespace", "\f{\"a\":1}", json::object(), true},
      {"no-break space is no json whitespace", "\xC2\xA0{\"a\":1}", json::object(), true},
      {"truncated", R"({"a":)", json::object(), true},
      {"nested 64 deep", "{\"a\":" + std::string(63, '[') + std::string(63, ']') + "}",
       json{{"a", json::parse(std::string(63, '[') + std::string(63, ']'))}}, false},
      {"nested 65 deep", "{\"a\":" + std::string(64, '[') + std::string(64, ']') + "}", json::object(), true},
      {"brackets inside texts do not nest", "{\"a\":\"" + std::string(100, '[') + "\\\"{\"}",
       json{{"a", std::string(100, '[') + "\"{"}}, false},
  };
  // The suffix is added to the full file name, so the extension json stays in the middle.
  const fs::path copy = dir_ / "config.json.invalid";
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path_);
    // An older copy is planted before each load to tell the two outcomes apart: an unusable file
    // must overwrite it, and a usable or missing file must leave it as it is.
    write_bytes(copy, "older copy");
    if (c.bytes) write_bytes(path_, *c.bytes);

    ::testing::internal::CaptureStdout();
    // The capture surrounds this one call, so the text checked below comes from the load alone.
    const json loaded = config_load(path_);
    const std::string logged = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(loaded, c.expected);
    EXPECT_TRUE(loaded.is_object());
    if (c.bytes) {
      EXPECT_EQ(read_bytes(path_), *c.bytes) << "loading must leave the file alone";
    }
    if (c.kept_aside) {
      // Reading the optional here relies on the table: the rows that expect a copy all have bytes.
      EXPECT_EQ(read_bytes(copy), *c.bytes);
      EXPECT_NE(logged.find("[quorel_lib::config][WARN] [config] config.json is not valid settings"),
                std::string::npos)
          << logged;
      EXPECT_NE(logged.find("kept a copy at " + copy.string()), std::string::npos) << logged;
      // One newline means one log line, so a bad file must not produce a second message.
      EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
    } else {
      EXPECT_EQ(read_bytes(copy), "older copy");
      EXPECT_EQ(logged, "");
    }
  }
}

// Content that is malformed is copied aside, but a path that cannot be read has no content to
// copy. The load still answers an empty object and warns, and the folder stays in place.
TEST_F(ConfigTest, UnreadablePathGivesEmptySettingsAndIsLeftAlone) {
  fs::create_directory(path_);  // a folder where the file should be cannot be read as one
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(config_load(path_), json::object());
  const std::string logged = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(logged.find("[WARN]"), std::string::npos) << logged;
  EXPECT_TRUE(fs::is_directory(path_));
  EXPECT_FALSE(fs::exists(dir_ / "config.json.invalid"));
}

// Follows a cut-off file through a load and the first save. The load gives an empty object, so the
// save replaces config.json with the new key alone; the copy made at load time is then the one
// place where the old text survives.
TEST_F(ConfigTest, InvalidFileSurvivesTheFirstSave) {
  const std::string original = "{\"vocabulary\": [ {\"heard\": [\"a\"], \"write\": \"b\"} ";  // cut off
  write_bytes(path_, original);
  ::testing::internal::CaptureStdout();
  ConfigStore store(path_, config_load(path_));
  ::testing::internal::GetCapturedStdout();

  ASSERT_TRUE(config_set_and_save(store, "alwaysShowOverlay", true));
  // The layout is exact: two spaces of indent and no newline after the closing brace.
  EXPECT_EQ(read_bytes(path_), "{\n  \"alwaysShowOverlay\": true\n}");
  EXPECT_EQ(read_bytes(dir_ / "config.json.invalid"), original);
}

// Keys are set in an unsorted order and each save succeeds on its own; the comparison at the end
// shows that the last save wrote all of them, not just its own key.
TEST_F(ConfigTest, SavesTheWholeMapSortedByKeyBytesInTheExactLayout) {
  ConfigStore store(path_, json::object());
  ASSERT_TRUE(config_set_and_save(store, "vocabulary",
                                  json::array({json{{"write", "Qu\xC3\xB6rel"}, {"heard", {"chorel", "kworel"}}}})));
  ASSERT_TRUE(config_set_and_save(store, "alwaysShowOverlay", false));
  // The inner keys are given as y, x and are expected back as x, y, so sorting applies to nested
  // objects too.
  ASSERT_TRUE(config_set_and_save(store, "pillPosition", json{{"y", -20}, {"x", 10}}));
  // Byte order, not alphabet: capitals before small letters, a non-ASCII first byte after both.
  ASSERT_TRUE(config_set_and_save(store, "\xC3\xA9tat", json::array()));
  ASSERT_TRUE(config_set_and_save(store, "Zoom", json::object()));
  // The largest unsigned 64-bit value must come out digit for digit. Passing through a double
  // would round it to 18446744073709551616.
  ASSERT_TRUE(config_set_and_save(store, "last_update_check", std::uint64_t{18446744073709551615u}));
  ASSERT_TRUE(config_set_and_save(store, "ratio", 0.5));

  // Empty objects and arrays stay on one line as {} and [], while filled ones are spread over
  // several lines. Arrays keep the order they were given in; the sorting concerns object keys.
  EXPECT_EQ(read_bytes(path_),
            "{\n"
            "  \"Zoom\": {},\n"
            "  \"alwaysShowOverlay\": false,\n"
            "  \"last_update_check\": 18446744073709551615,\n"
            "  \"pillPosition\": {\n"
            "    \"x\": 10,\n"
            "    \"y\": -20\n"
            "  },\n"
            "  \"ratio\": 0.5,\n"
            "  \"vocabulary\": [\n"
            "    {\n"
            "      \"heard\": [\n"
            "        \"chorel\",\n"
            "        \"kworel\"\n"
            "      ],\n"
            "      \"write\": \"Qu\xC3\xB6rel\"\n"
            "    }\n"
            "  ],\n"
            "  \"\xC3\xA9tat\": []\n"
            "}");
  // Saving goes through a temporary file next to the target, and a successful save must not leave
  // it behind.
  EXPECT_FALSE(fs::exists(dir_ / "config.json.tmp"));
}

// Two folder levels are missing below the test directory, so creating just the direct parent would
// not be enough.
TEST_F(ConfigTest, FirstSaveCreatesMissingFolders) {
  ConfigStore store(dir_ / "roaming" / "com.quorel.app" / "config.json", json::object());
  ASSERT_TRUE(config_set_and_save(store, "dictationKey", "Ctrl+Space"));
  EXPECT_EQ(read_bytes(store.path), "{\n  \"dictationKey\": \"Ctrl+Space\"\n}");
}

// A null passed to the setter means removal. Reading the key afterwards gives no value at all,
// which is different from a value that is JSON null.
TEST_F(ConfigTest, NullRemovesTheKeyAndStillRewritesTheFile) {
  ConfigStore store(path_, json{{"a", 1}, {"b", 2}});
  ASSERT_TRUE(config_set_and_save(store, "a", nullptr));
  EXPECT_EQ(config_get(store, "a"), std::nullopt);
  EXPECT_EQ(read_bytes(path_), "{\n  \"b\": 2\n}");

  // Removing a key that was not there still writes. The foreign text on disk is replaced by the
  // store's own map, which shows that the store does not read the file again before saving.
  write_bytes(path_, "changed by someone else");
  ASSERT_TRUE(config_set_and_save(store, "never-set", nullptr));
  EXPECT_EQ(read_bytes(path_), "{\n  \"b\": 2\n}");

  ASSERT_TRUE(config_set_and_save(store, "b", nullptr));
  // With the last key gone, the file holds an empty object and stays in place.
  EXPECT_EQ(read_bytes(path_), "{}");
}

// Entries that come from the file must pass through later saves unchanged. This includes "kept":
// null: a null loaded from disk stays an entry, although the same null passed to the setter would
// remove the key.
TEST_F(ConfigTest, KeysTheProgramDoesNotKnowSurviveSaves) {
  write_bytes(path_, R"({"fromNewerVersion":{"z":[1,2.5,"x"],"a":null},"kept":null,"alwaysShowOverlay":true})");
  ConfigStore store(path_, config_load(path_));
  ASSERT_TRUE(config_set_and_save(store, "alwaysShowOverlay", false));
  ASSERT_TRUE(config_set_and_save(store, "enhancerEnabled", true));

  const json saved = json::parse(read_bytes(path_));
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(saved, (json{{"fromNewerVersion", {{"a", nullptr}, {"z", {1, 2.5, "x"}}}},
                         {"kept", nullptr},
                         {"alwaysShowOverlay", false},
                         {"enhancerEnabled", true}}));
  EXPECT_EQ(config_get(store, "fromNewerVersion"), (json{{"a", nullptr}, {"z", {1, 2.5, "x"}}}));
}

// The value handed out is changed from x = 1 to x = 99, and a second read must still answer 1. A
// caller therefore has to use the setter to change a setting.
TEST_F(ConfigTest, GetReturnsACopy) {
  ConfigStore store(path_, json{{"pillPosition", {{"x", 1}, {"y", 2}}}});
  std::optional<json> position = config_get(store, "pillPosition");
  ASSERT_TRUE(position);
  (*position)["x"] = 99;
  EXPECT_EQ(config_get(store, "pillPosition"), (json{{"x", 1}, {"y", 2}}));
}

// One way to make a save fail. break_it puts an obstacle in place after a good save, and repair
// takes it away so that a later save can succeed.
struct SaveFailure {
  const char* name;
  std::function<void(const fs::path& dir, const fs::path& path)> break_it;
  std::function<void(const fs::path& dir, const fs::path& path)> repair;
};

TEST_F(ConfigTest, FailedSaveReportsTheSystemErrorAndKeepsTheOldFileAndTheOldValue) {
  // The rows stop a save at two different stages: a folder named config.json.tmp blocks writing
  // the temporary file, and a folder named config.json blocks moving it into place. Folders do
  // this whatever rights the user running the tests has.
  const std::vector<SaveFailure> cases = {
      {"temporary file cannot be created",
       [](const fs::path& dir, const fs::path&) { fs::create_directory(dir / "config.json.tmp"); },
       [](const fs::path& dir, const fs::path&) { fs::remove(dir / "config.json.tmp"); }},
      {"file cannot be replaced",
       [](const fs::path&, const fs::path& path) {
         // The regular file has to go first, since a folder cannot be created over it.
         fs::remove(path);
         fs::create_directory(path);
       },
       [](const fs::path&, const fs::path& path) { fs::remove(path); }},
  };
  for (const SaveFailure& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous row ends with a file that holds two keys, so each row starts without one.
    fs::remove_all(path_);
    ConfigStore store(path_, json{{"alwaysShowOverlay", true}});
    ASSERT_TRUE(config_set_and_save(store, "alwaysShowOverlay", true));
    const std::string before = fs::is_regular_file(path_) ? read_bytes(path_) : "";

    c.break_it(dir_, path_);
    const Status saved = config_set_and_save(store, "enhancerModel", "model-a");
    ASSERT_FALSE(saved);
    EXPECT_TRUE(is_os_error_text(saved.error())) << saved.error();
    // In the second row the path is now a folder, so there are no old bytes to compare.
    if (fs::is_regular_file(path_)) {
      EXPECT_EQ(read_bytes(path_), before);
    }
    EXPECT_EQ(config_get(store, "enhancerModel"), std::nullopt);
    // Adding, removing and changing a key are each refused in turn, and after each one the value
    // in memory must be what it was. Otherwise the program would act on settings that are not on
    // disk.
    ASSERT_FALSE(config_set_and_save(store, "alwaysShowOverlay", nullptr));
    EXPECT_EQ(config_get(store, "alwaysShowOverlay"), json(true));
    ASSERT_FALSE(config_set_and_save(store, "alwaysShowOverlay", false));
    EXPECT_EQ(config_get(store, "alwaysShowOverlay"), json(true));

    // The change the disk refused is gone: the next save writes only what was saved before.
    c.repair(dir_, path_);
    ASSERT_TRUE(config_set_and_save(store, "enhancerEnabled", true));
    EXPECT_EQ(json::parse(read_bytes(path_)), (json{{"alwaysShowOverlay", true}, {"enhancerEnabled", true}}));
  }
}

// A regular file stands where a parent folder is needed, so the save fails before any settings
// file can be opened. The new key must not stay in memory either.
TEST_F(ConfigTest, FailedFolderCreationReportsTheSystemError) {
  write_bytes(dir_ / "not-a-folder", "x");
  ConfigStore store(dir_ / "not-a-folder" / "config.json", json::object());
  const Status saved = config_set_and_save(store, "a", 1);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(is_os_error_text(saved.error())) << saved.error();
  EXPECT_EQ(config_get(store, "a"), std::nullopt);
}

TEST_F(ConfigTest, TextThatIsNotUtf8IsRefusedByTheWriterAndTheOldFileStays) {
  ConfigStore store(path_, json::object());
  ASSERT_TRUE(config_set_and_save(store, "a", 1));
  const Status saved = config_set_and_save(store, "b", "\xFF");
  ASSERT_FALSE(saved);
  // A failed disk operation is held to the system's own text; here the test asks just for some
  // message.
  EXPECT_FALSE(saved.error().empty());
  EXPECT_EQ(read_bytes(path_), "{\n  \"a\": 1\n}");
  EXPECT_EQ(config_get(store, "b"), std::nullopt);
}

// Eight threads share one store and each sets 25 keys of its own. If two saves interleaved between
// changing the map and writing it, a key could be missing from the last file, so all 200 are
// looked up.
TEST_F(ConfigTest, ConcurrentSavesLoseNoKey) {
  ConfigStore store(path_, json::object());
  constexpr int threads = 8;
  constexpr int keys_per_thread = 25;
  std::vector<std::thread> workers;
  // Sized before the threads start, and each thread writes to its own slot, so the vector needs no
  // lock.
  std::vector<std::string> errors(threads);
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&store, &errors, t] {
      for (int k = 0; k < keys_per_thread; ++k) {
        std::string key = "key-" + std::to_string(t) + "-" + std::to_string(k);
        // The value tells thread and key apart: thread 3 with key 7 stores 3007.
        const Status saved = config_set_and_save(store, std::move(key), t * 1000 + k);
        if (!saved) errors[t] = saved.error();
      }
    });
  }
  for (std::thread& worker : workers) worker.join();

  for (const std::string& error : errors) EXPECT_EQ(error, "");
  const json saved = json::parse(read_bytes(path_));
  ASSERT_EQ(saved.size(), std::size_t(threads * keys_per_thread));
  for (int t = 0; t < threads; ++t) {
    for (int k = 0; k < keys_per_thread; ++k) {
      // The fallback of -1 cannot equal an expected value, as those start at 0, so a missing key
      // shows up as a failure.
      EXPECT_EQ(saved.value("key-" + std::to_string(t) + "-" + std::to_string(k), -1), t * 1000 + k);
    }
  }
  EXPECT_EQ(config_load(path_), saved);
}

}  // namespace
}  // namespace quorel
