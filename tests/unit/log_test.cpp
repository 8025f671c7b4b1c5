/*
 * Drives the log end to end: line layout, rotation by size, thinning of old files, writing from
 * several threads, the level filter and the process-wide log. The sink tests open a LogFileSink in
 * a fresh folder, send messages through put and read the files back. Two clocks stay apart: the
 * time in a message is printed on its line, while the fixture's now_ names the rotated files.
 * Nothing flushes before a read, so a line must have reached the file when log returns.
 */
#include "log.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "files.h"
#include "scoped_env.h"
#include <spdlog/logger.h>

namespace quorel::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

using testing::read_bytes;
using testing::ScopedEnv;
using testing::write_bytes;

std::set<std::string> file_names(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// The 678 ms must be cut off in print: lines with this instant show 03:04:05, where rounding would
// give 03:04:06.
const system_clock::time_point some_instant = sys_days{2024y / 1 / 2} + 3h + 4min + 5s + 678ms;

// "[2024-01-02][03:04:05][quorel_lib][INFO] " and the final line break.
constexpr std::size_t line_overhead = 42;

// Builds the log_msg by hand so that the test chooses the time. It only views message and target,
// so both must live until log returns.
void put(spdlog::sinks::sink& sink, std::string_view message, spdlog::level::level_enum level = spdlog::level::info,
         std::string_view target = "quorel_lib", system_clock::time_point time = some_instant) {
  const spdlog::details::log_msg msg(time, spdlog::source_loc{}, spdlog::string_view_t(target.data(), target.size()),
                                     level, spdlog::string_view_t(message.data(), message.size()));
  sink.log(msg);
}

// Writes one line of exactly `size` bytes, made of `fill` after the prefix.
void put_line_of_size(spdlog::sinks::sink& sink, std::size_t size, char fill = 'x') {
  // The 42 bytes are 12 for the date, 10 for the time, 12 for the target, 7 for the level and its
  // space, and 1 for the line break. They fit only put's default level and target. A size below 42
  // would wrap round in the unsigned subtraction; 1,000 gives 958 fill characters.
  put(sink, std::string(size - line_overhead, fill));
}

class LogFileSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so it needs a writable buffer; dir_ is taken from it
    // only once the folder exists.
    std::string pattern = (fs::temp_directory_path() / "quorel-log-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::shared_ptr<LogFileSink> open_sink() {
    // The lambda reads now_ whenever the sink asks for the time, so a test can move the clock
    // after opening. It captures the fixture, which must therefore outlive the sink's use.
    auto sink = LogFileSink::open(dir_, "Quorel", [this] { return now_; });
    // EXPECT, because gtest's fatal checks need a function returning void. A failed open comes
    // back as a null pointer, which callers assert on.
    EXPECT_TRUE(sink) << (sink ? "" : sink.error());
    return sink ? *sink : nullptr;
  }

  fs::path active() const { return dir_ / "Quorel.log"; }

  fs::path dir_;
  system_clock::time_point now_ = sys_days{2024y / 3 / 4} + 5h + 6min + 7s;
};

TEST_F(LogFileSinkTest, LineLayoutIsUtcWithCapitalLevels) {
  // Local time must play no part: a zone nine hours east would move the date.
  std::optional<ScopedEnv> zone(std::in_place, "TZ", "QRL-9");
  ::tzset();

  auto sink = open_sink();
  ASSERT_TRUE(sink);
  // In the zone set above this instant would print as 2024-01-01 08:59:59. The 999 ms also catch
  // rounding, which would carry it into the new year.
  put(*sink, "opened", spdlog::level::info, "quorel_lib::audio", sys_days{2023y / 12 / 31} + 23h + 59min + 59s + 999ms);
  put(*sink, "e", spdlog::level::err);
  put(*sink, "w", spdlog::level::warn);
  put(*sink, "i", spdlog::level::info);
  put(*sink, "d", spdlog::level::debug);
  put(*sink, "t", spdlog::level::trace);
  put(*sink, "text with {} braces: kept", spdlog::level::warn, "other");

  // Ending the scope and calling tzset again ahead of the checks keeps the changed zone away from
  // whatever runs next.
  zone.reset();
  ::tzset();

  EXPECT_EQ(read_bytes(active()),
            "[2023-12-31][23:59:59][quorel_lib::audio][INFO] opened\n"
            "[2024-01-02][03:04:05][quorel_lib][ERROR] e\n"
            "[2024-01-02][03:04:05][quorel_lib][WARN] w\n"
            "[2024-01-02][03:04:05][quorel_lib][INFO] i\n"
            "[2024-01-02][03:04:05][quorel_lib][DEBUG] d\n"
            "[2024-01-02][03:04:05][quorel_lib][TRACE] t\n"
            "[2024-01-02][03:04:05][other][WARN] text with {} braces: kept\n");
}

TEST_F(LogFileSinkTest, WorksAsTheSinkOfAnSpdlogLogger) {
  auto sink = open_sink();
  ASSERT_TRUE(sink);
  spdlog::logger logger("quorel_lib::tray", sink);
  logger.warn("menu has {} items", 3);
  EXPECT_TRUE(std::regex_match(read_bytes(active()),
                               std::regex(R"(\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[quorel_lib::tray\]\[WARN\] menu has 3 items\n)")))
      << read_bytes(active());
}

TEST_F(LogFileSinkTest, FullFileFoundAtStartIsRotatedBeforeTheFirstLine) {
  struct Case {
    std::size_t size_at_start;
    bool rotated;
  };
  // At start the limit itself counts as full: 999,999 bytes stay, 1,000,000 are moved aside.
  for (const Case c : {Case{999'999, false}, Case{1'000'000, true}, Case{1'500'000, true}}) {
    SCOPED_TRACE(c.size_at_start);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    const std::string old_content(c.size_at_start, 'o');
    write_bytes(active(), old_content);

    auto sink = open_sink();
    ASSERT_TRUE(sink);

    const fs::path rotated = dir_ / "Quorel_2024-03-04_05-06-07.log";
    if (c.rotated) {
      EXPECT_EQ(file_names(dir_), (std::set<std::string>{"Quorel.log", "Quorel_2024-03-04_05-06-07.log"}));
      EXPECT_EQ(read_bytes(rotated), old_content);
      put(*sink, "first");
      EXPECT_EQ(read_bytes(active()), "[2024-01-02][03:04:05][quorel_lib][INFO] first\n");
    } else {
      EXPECT_EQ(file_names(dir_), std::set<std::string>{"Quorel.log"});
      EXPECT_EQ(read_bytes(active()), old_content);
    }
  }
}

TEST_F(LogFileSinkTest, LineThatWouldPassTheLimitStartsAFreshFile) {
  struct Case {
    std::size_t already;  // bytes in the active file before the line
    std::size_t line;
    bool rotated;
  };
  // The sum after the line decides: 100 + 999,901 = 1,000,001 starts a new file, 999,000 + 1,000 =
  // 1,000,000 does not. No start size here reaches the limit, so opening does not rotate and a
  // rotated file can only come from the line.
  const Case cases[] = {
      {999'000, 1'000, false},    // exactly the limit is allowed
      {999'000, 1'001, true},     // one byte past it is not
      {0, 1'200'000, false},      // an empty file takes any line
      {100, 999'901, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.already << " + " << c.line);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    const std::string old_content(c.already, 'o');
    write_bytes(active(), old_content);

    auto sink = open_sink();
    ASSERT_TRUE(sink);
    put_line_of_size(*sink, c.line, 'n');

    const fs::path rotated = dir_ / "Quorel_2024-03-04_05-06-07.log";
    if (c.rotated) {
      EXPECT_EQ(read_bytes(rotated), old_content);
      EXPECT_EQ(fs::file_size(active()), c.line);
    } else {
      EXPECT_FALSE(fs::exists(rotated));
      EXPECT_EQ(fs::file_size(active()), c.already + c.line);
    }
  }
}

TEST_F(LogFileSinkTest, OversizedFirstLineIsFollowedByARotation) {
  auto sink = open_sink();
  ASSERT_TRUE(sink);
  // An empty file takes this line although it passes the limit alone. The short line after it
  // finds a file that is no longer empty and moves it aside.
  put_line_of_size(*sink, 1'200'000, 'a');
  put(*sink, "next");
  EXPECT_EQ(fs::file_size(dir_ / "Quorel_2024-03-04_05-06-07.log"), 1'200'000u);
  EXPECT_EQ(read_bytes(active()), "[2024-01-02][03:04:05][quorel_lib][INFO] next\n");
}

TEST_F(LogFileSinkTest, StartKeepsTheThreeNewestRotatedFilesBakFilesIncluded) {
  const std::set<std::string> unrelated = {"Quorel.log.bak", "Quorel_notes.txt", "Other_2020-01-01_00-00-00.log",
                                           "quorel_2020-01-01_00-00-00.log"};
  const std::vector<std::string> rotated = {
      "Quorel_2024-01-01_00-00-01.log.bak", "Quorel_2024-01-01_00-00-02.log", "Quorel_2024-01-01_00-00-03.log",
      "Quorel_2024-01-01_00-00-04.log.bak", "Quorel_2024-01-01_00-00-05.log"};
  struct Case {
    const char* name;
    std::size_t active_size;
    std::set<std::string> kept;
  };
  // Without a rotation the times 00-00-03 to 00-00-05 stay. With 1,000,000 bytes in the active
  // file, opening first moves that aside; its new name takes one of the three places, so 00-00-03
  // goes too. A .bak ending makes no difference to a file's rank.
  const Case cases[] = {
      {"no rotation at start", 10,
       {"Quorel_2024-01-01_00-00-03.log", "Quorel_2024-01-01_00-00-04.log.bak", "Quorel_2024-01-01_00-00-05.log"}},
      {"rotation at start: two old ones and the new one", 1'000'000,
       {"Quorel_2024-01-01_00-00-04.log.bak", "Quorel_2024-01-01_00-00-05.log", "Quorel_2024-03-04_05-06-07.log"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    for (const std::string& name : unrelated) write_bytes(dir_ / name, "u");
    for (const std::string& name : rotated) write_bytes(dir_ / name, name);
    write_bytes(active(), std::string(c.active_size, 'a'));

    ASSERT_TRUE(open_sink());

    std::set<std::string> expected = unrelated;
    expected.insert("Quorel.log");
    expected.insert(c.kept.begin(), c.kept.end());
    EXPECT_EQ(file_names(dir_), expected);
  }
}

TEST_F(LogFileSinkTest, RotationsWithinOneSecondOverwriteNothingAndStayInAgeOrder) {
  auto sink = open_sink();
  ASSERT_TRUE(sink);
  // Each big line fills a file on its own; the next one moves it aside, all in the same second.
  for (char fill : {'a', 'b', 'c', 'd', 'e'}) put_line_of_size(*sink, 999'999, fill);

  // The a line moves to the plain name, b to _1, c to _2 and d to _3, while e stays active. The
  // fourth rotation leaves four old files, one more than are kept, so the plain name, the oldest,
  // is deleted.
  EXPECT_EQ(file_names(dir_), (std::set<std::string>{"Quorel.log", "Quorel_2024-03-04_05-06-07_1.log",
                                                     "Quorel_2024-03-04_05-06-07_2.log",
                                                     "Quorel_2024-03-04_05-06-07_3.log"}));
  EXPECT_EQ(read_bytes(dir_ / "Quorel_2024-03-04_05-06-07_1.log").back(), '\n');
  // The prefix takes 41 bytes and line_overhead also counts the line break, so this index is the
  // second fill character, still inside the message.
  EXPECT_EQ(read_bytes(dir_ / "Quorel_2024-03-04_05-06-07_1.log")[line_overhead], 'b');
  EXPECT_EQ(read_bytes(dir_ / "Quorel_2024-03-04_05-06-07_2.log")[line_overhead], 'c');
  EXPECT_EQ(read_bytes(dir_ / "Quorel_2024-03-04_05-06-07_3.log")[line_overhead], 'd');
  EXPECT_EQ(read_bytes(active())[line_overhead], 'e');

  // A later second sorts after every suffix of the earlier one, so the thinning drops "_1".
  now_ += 1s;
  put_line_of_size(*sink, 999'999, 'f');
  EXPECT_EQ(file_names(dir_), (std::set<std::string>{"Quorel.log", "Quorel_2024-03-04_05-06-07_2.log",
                                                     "Quorel_2024-03-04_05-06-07_3.log",
                                                     "Quorel_2024-03-04_05-06-08.log"}));
}

TEST_F(LogFileSinkTest, OpenCreatesTheFolderAndReportsWhatStopsIt) {
  auto created = LogFileSink::open(dir_ / "local" / "com.quorel.app" / "logs", "Quorel");
  ASSERT_TRUE(created) << created.error();
  EXPECT_TRUE(fs::exists(dir_ / "local" / "com.quorel.app" / "logs" / "Quorel.log"));

  // A plain file where a folder is needed makes creation fail whatever rights the test runs with,
  // root included.
  write_bytes(dir_ / "blocked", "a file, not a folder");
  auto blocked = LogFileSink::open(dir_ / "blocked" / "logs", "Quorel");
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().find("blocked"), std::string::npos) << blocked.error();
}

TEST_F(LogFileSinkTest, ConcurrentWritersKeepLinesWhole) {
  auto sink = open_sink();
  ASSERT_TRUE(sink);
  constexpr int threads = 6;
  constexpr int lines = 500;
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([&sink, t] {
      // Each thread has its own logger around the one sink, so the sink alone must keep lines
      // whole. Nobody changes now_ meanwhile, so reading it from several threads is no race.
      spdlog::logger logger("quorel_lib::t" + std::to_string(t), sink);
      for (int i = 0; i < lines; ++i) logger.info("{}", std::string(400, char('a' + t)));
    });
  }
  for (std::thread& writer : writers) writer.join();

  // 6 * 500 lines of about 450 bytes pass 1,000,000 bytes, so the rotation runs under contention too.
  std::size_t whole_lines = 0;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    EXPECT_LE(fs::file_size(entry.path()), LogFileSink::max_file_bytes);
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      // "[date][time][quorel_lib::tN][INFO] " then 400 times the thread's letter.
      const std::size_t target = line.find("][quorel_lib::t");
      ASSERT_NE(target, std::string::npos) << line.substr(0, 80);
      // The searched text is 15 characters long, so the thread's digit is at target + 15 and the
      // closing bracket at target + 16. A single digit limits the test to ten threads; t2 stands
      // for the letter c.
      const char letter = char('a' + (line[target + 15] - '0'));
      const std::string expected_tail = "][INFO] " + std::string(400, letter);
      ASSERT_EQ(line.substr(target + 16), expected_tail) << line.substr(0, 80);
      ++whole_lines;
    }
  }
  EXPECT_EQ(whole_lines, std::size_t(threads * lines));
  // A line takes 446 bytes: 45 of prefix, 400 letters and the line break. All 3,000 make 1,338,000
  // bytes, of which the first file takes 2,242 lines and the second the other 758.
  EXPECT_EQ(file_names(dir_).size(), 2u) << "one rotation expected";
}

// The library's name must match as a whole path segment: quorel_lib, alone or followed by ::, may
// log at Info, but quorel_libx may not. From Warn upward the target does not matter; Debug and
// Trace stay off even for the library.
TEST(LogLevels, WarnEverywhereInfoOnlyForTheLibraryTargets) {
  struct Case {
    Level level;
    const char* target;
    bool enabled;
  };
  const Case cases[] = {
      {Level::Info, "quorel_lib", true},
      {Level::Info, "quorel_lib::audio", true},
      {Level::Info, "quorel_lib::audio::device", true},
      {Level::Info, "quorel_libx", false},
      {Level::Info, "quorel_lib_extra", false},
      {Level::Info, "quorel", false},
      {Level::Info, "webkit", false},
      {Level::Warn, "webkit", true},
      {Level::Error, "webkit", true},
      {Level::Warn, "quorel_lib::tray", true},
      {Level::Debug, "quorel_lib", false},
      {Level::Trace, "quorel_lib::audio", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(enabled(c.level, c.target), c.enabled) << c.target << " level " << int(c.level);
  }
}

// The only test that touches the process-wide log: before init, a failed init, a working init.
TEST(GlobalLog, StandardOutputAlwaysAndTheFileOnceInitialised) {
  std::string pattern = (fs::temp_directory_path() / "quorel-globallog-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  const fs::path folder = dir / "com.quorel.app" / "logs";
  const std::regex stamp(R"(\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\])");

  ::testing::internal::CaptureStdout();
  // Stdout is captured from here until it is read back, so both init results are stored and
  // checked only afterwards.
  write(Level::Warn, "quorel_lib::audio", "before init");
  write(Level::Info, "webkit", "filtered out");
  write_bytes(dir / "file", "x");
  const Status failed = init({dir / "file" / "logs", "Quorel"});
  info("quorel_lib", "after a failed init: {} of {}", 1, 2);
  const Status opened = init({folder, "Quorel"});
  info("quorel_lib::hotkey", "registered {}", "Ctrl+Space");
  debug("quorel_lib", "never shown");
  error("other", "broken: {}", std::string("yes"));
  const std::string out = std::regex_replace(::testing::internal::GetCapturedStdout(), stamp, "[T]");

  EXPECT_FALSE(failed);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(out,
            "[T][quorel_lib::audio][WARN] before init\n"
            "[T][quorel_lib][INFO] after a failed init: 1 of 2\n"
            "[T][quorel_lib::hotkey][INFO] registered Ctrl+Space\n"
            "[T][other][ERROR] broken: yes\n");
  // Lines from before the successful init are not copied into the file later; they appeared on
  // stdout only.
  EXPECT_EQ(std::regex_replace(read_bytes(folder / "Quorel.log"), stamp, "[T]"),
            "[T][quorel_lib::hotkey][INFO] registered Ctrl+Space\n"
            "[T][other][ERROR] broken: yes\n");

  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace quorel::log
