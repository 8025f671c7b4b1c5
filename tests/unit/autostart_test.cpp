/*
 * Runs the autostart and menu-entry functions against real files in a scratch folder and checks
 * what lands on disk. The fixture points XDG_CONFIG_HOME at that folder, so enabling, disabling
 * and querying all act on one .desktop file under its autostart folder; tests that pass a picture
 * redirect XDG_DATA_HOME as well. Written entries are read back as raw text, and one test also
 * parses the Exec line with a small reader of its own, so quoting is judged by the arguments that
 * come out and not by its exact spelling.
 */
#include "platform/autostart.h"

#include <sys/stat.h>

#include <filesystem>
#include <cstdint>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <png.h>

#include "files.h"
#include "scoped_env.h"

namespace quorel::platform {
namespace {

using testing::read_bytes;
using testing::ScopedEnv;
using testing::ScratchDir;
using testing::write_bytes;

// Names the .desktop file and the icon file, and is also the value expected after Icon=.
const std::string kId = "com.quorel.app";

// The Exec key's arguments as a desktop session reads them: the string escapes first, then the
// field codes (only %% is expected here), then double-quoted arguments with their backslash escapes.
std::optional<std::vector<std::string>> exec_arguments(const std::string& entry) {
  std::istringstream lines(entry);
  std::string line;
  std::optional<std::string> value;
  while (std::getline(lines, line)) {
    // A later Exec line overwrites an earlier one, and group headers are not looked at.
    if (line.rfind("Exec=", 0) == 0) value = line.substr(5);
  }
  if (!value) return std::nullopt;
  std::string unescaped;
  for (std::size_t i = 0; i < value->size(); ++i) {
    char c = (*value)[i];
    // This pass halves doubled backslashes before quoting is considered. One backslash in a path
    // therefore takes four in the file: four become two here, and the quoted-argument pass turns
    // those two into one. A backslash at the very end has nothing to escape and is kept.
    if (c == '\\' && i + 1 < value->size()) {
      const char next = (*value)[++i];
      c = next == 's' ? ' ' : next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r' : next;
    }
    unescaped += c;
  }
  std::vector<std::string> arguments;
  std::string current;
  bool quoted = false;
  bool in_argument = false;
  for (std::size_t i = 0; i < unescaped.size(); ++i) {
    const char c = unescaped[i];
    // Checked before the quote state, so a percent sign must be doubled inside quotes as well as
    // outside: 100%% reads as 100%.
    if (c == '%') {
      if (i + 1 >= unescaped.size() || unescaped[i + 1] != '%') return std::nullopt;  // a field code
      ++i;
      current += '%';
      in_argument = true;
    } else if (quoted && c == '\\') {
      // Within quotes a backslash may only precede a double quote, backtick, dollar sign or
      // backslash; before anything else the whole line is rejected.
      if (i + 1 >= unescaped.size() || std::string("\"`$\\").find(unescaped[i + 1]) == std::string::npos) return std::nullopt;
      current += unescaped[++i];
    } else if (c == '"') {
      quoted = !quoted;
      // A quote alone starts an argument, so "" counts as an empty argument, which a test for
      // empty text would lose.
      in_argument = true;
    } else if (c == ' ' && !quoted) {
      // Without the flag, a run of spaces would add empty arguments.
      if (in_argument) arguments.push_back(current);
      current.clear();
      in_argument = false;
    } else {
      // Outside quotes these characters would be the launcher's, not the path's.
      if (!quoted && std::string("\\\"'`$<>~|&;*?#()").find(c) != std::string::npos) return std::nullopt;
      current += c;
      in_argument = true;
    }
  }
  if (quoted) return std::nullopt;
  if (in_argument) arguments.push_back(current);
  return arguments;
}

class AutostartTest : public ::testing::Test {
 protected:
  std::filesystem::path entry() const { return scratch_ / "autostart" / (kId + ".desktop"); }
  bool enabled() const {
    // A query that fails is recorded as a test failure and then reads as off, so the calling test
    // carries on.
    auto answer = autostart_is_enabled(kId);
    EXPECT_TRUE(answer) << answer.error();
    return answer && *answer;
  }

  // Must stay declared before config_home_: members are initialized in declaration order, and
  // config_home_ takes its value from this folder's path.
  ScratchDir scratch_{"quorel-autostart"};
  ScopedEnv config_home_{"XDG_CONFIG_HOME", scratch_.path().string()};
};

TEST_F(AutostartTest, AnyInstallPathReadsBackAsTheOneArgumentToRun) {
  // Between them the paths hold spaces, both kinds of quote, the characters special inside quotes,
  // a non-ASCII letter and text that looks like field codes.
  const std::string paths[] = {
      "/opt/My Apps/quorel",
      "/home/o'neil/\"quoted\" dir/quorel",
      "/opt/$HOME `id` back\\slash/q\u00FCorel",
      "/opt/100% sure/%u %f/quorel",
  };
  for (const std::string& path : paths) {
    ASSERT_TRUE(autostart_enable({kId, "Quorel", path})) << path;
    EXPECT_TRUE(enabled()) << path;
    const std::string text = read_bytes(entry());
    EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u) << text;
    // The newline in front ties the match to the start of a line, so the key cannot be found
    // inside another value.
    EXPECT_NE(text.find("\nType=Application\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nName=Quorel\n"), std::string::npos) << text;
    auto arguments = exec_arguments(text);
    ASSERT_TRUE(arguments) << text;
    // GLib would not find a program whose path holds a percent sign itself; env runs it instead.
    const bool percent = path.find('%') != std::string::npos;
    const std::vector<std::string> expected = percent ? std::vector<std::string>{"env", path} : std::vector<std::string>{path};
    EXPECT_EQ(*arguments, expected) << text;
  }
  // Written through a temporary file that never stays behind.
  std::vector<std::string> names;
  for (const auto& item : std::filesystem::directory_iterator(scratch_ / "autostart")) names.push_back(item.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{kId + ".desktop"});
}

// A program installed nowhere has no icon file: the entry names one that enabling writes into the
// user's icon theme, where desktops look icons up by name.
TEST_F(AutostartTest, ThePictureGoesIntoTheUsersIconThemeAndTheEntryNamesIt) {
  ScopedEnv data_home{"XDG_DATA_HOME", (scratch_ / "data").string()};
  std::vector<std::uint8_t> picture(4 * 4 * 4);
  // 13 is odd, so the 64 bytes all differ modulo 256 (the last is 63 * 13 = 819, stored as 51).
  // Swapped rows, pixels or channels, or changed alpha, would therefore show.
  for (std::size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<std::uint8_t>(i * 13);
  ASSERT_TRUE(autostart_enable({kId, "Quorel", "/opt/quorel", picture, 4}));
  EXPECT_NE(read_bytes(entry()).find("\nIcon=" + kId + "\n"), std::string::npos) << read_bytes(entry());

  const std::string png = read_bytes(scratch_ / "data" / "icons" / "hicolor" / "4x4" / "apps" / (kId + ".png"));
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&image, png.data(), png.size())) << image.message;
  // Set after the header is read, because that step fills in the file's own format, and before the
  // buffer is sized, because PNG_IMAGE_SIZE depends on it: 4 * 4 * 4 = 64 bytes.
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) << image.message;
  EXPECT_EQ(pixels, picture);

  // Ten bytes cannot fill the 64 a 4x4 picture needs. The program path differs from the first
  // call, so a rewritten entry would be noticed below.
  const auto refused = autostart_enable({kId, "Quorel", "/opt/elsewhere", std::span(picture).first(10), 4});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "autostart: the icon picture is not 4x4 RGBA");
  EXPECT_NE(read_bytes(entry()).find("Exec=\"/opt/quorel\""), std::string::npos) << "the entry before stays";
}

TEST_F(AutostartTest, AMenuEntryAlreadyAsWantedIsLeftAsItIsAndAChangedOneIsReplaced) {
  ScopedEnv data_home{"XDG_DATA_HOME", (scratch_ / "data").string()};
  const std::vector<std::uint8_t> picture(4 * 4 * 4, 0x80);
  const std::filesystem::path menu = scratch_ / "data" / "applications" / (kId + ".desktop");
  const std::filesystem::path icon = scratch_ / "data" / "icons" / "hicolor" / "4x4" / "apps" / (kId + ".png");
  const auto inode = [](const std::filesystem::path& path) {
    // Zeroed so that a failed stat returns inode 0 instead of an indeterminate value.
    struct stat info{};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_ino;
  };
  const std::vector<EntryAction> actions = {{"quit", "Quit", "--quit"}};
  ASSERT_TRUE(menu_entry_install({kId, "Quorel", "/opt/quorel", picture, 4}, actions));
  const auto menu_before = inode(menu);
  const auto icon_before = inode(icon);

  // Every write replaces the file by a rename, so an untouched file keeps its inode.
  ASSERT_TRUE(menu_entry_install({kId, "Quorel", "/opt/quorel", picture, 4}, actions));
  EXPECT_EQ(inode(menu), menu_before);
  EXPECT_EQ(inode(icon), icon_before);

  // Only the program path changes, so the menu entry must be replaced while the identical icon is
  // left alone.
  ASSERT_TRUE(menu_entry_install({kId, "Quorel", "/opt/moved", picture, 4}, actions));
  EXPECT_NE(inode(menu), menu_before);
  EXPECT_NE(read_bytes(menu).find("Exec=\"/opt/moved\""), std::string::npos) << read_bytes(menu);
  EXPECT_EQ(inode(icon), icon_before);
}

// The icon is only looks: an icon theme that cannot be written to still gives a working entry.
TEST_F(AutostartTest, AnIconThatCannotBeWrittenLeavesTheEntryWithoutOne) {
  ScopedEnv data_home{"XDG_DATA_HOME", (scratch_ / "data").string()};
  std::filesystem::create_directories(scratch_ / "data");
  // A plain file where the icons folder belongs blocks creating anything below it, even for root,
  // which permission bits would not stop.
  write_bytes(scratch_ / "data" / "icons", "not a folder");
  const std::vector<std::uint8_t> picture(4 * 4 * 4, 0x80);
  ASSERT_TRUE(autostart_enable({kId, "Quorel", "/opt/quorel", picture, 4}));
  EXPECT_TRUE(enabled());
  const std::string text = read_bytes(entry());
  EXPECT_NE(text.find("Exec=\"/opt/quorel\""), std::string::npos) << text;
  EXPECT_EQ(text.find("Icon="), std::string::npos) << text;
}

TEST_F(AutostartTest, EntriesTheSessionWouldSkipReadAsOff) {
  std::filesystem::create_directories(entry().parent_path());
  // Either flag alone turns an entry off, and the opposite values leave it on. The last case has
  // an Exec line but no [Desktop Entry] group, so the file merely existing is not enough.
  const std::pair<const char*, bool> cases[] = {
      {"[Desktop Entry]\nType=Application\nExec=quorel\n", true},
      {"[Desktop Entry]\nExec=quorel\nHidden=true\n", false},
      {"[Desktop Entry]\nExec=quorel\nX-GNOME-Autostart-enabled=false\n", false},
      {"[Desktop Entry]\nExec=quorel\nHidden=false\nX-GNOME-Autostart-enabled=true\n", true},
      {"[Other Group]\nExec=quorel\n", false},
  };
  for (const auto& [text, on] : cases) {
    write_bytes(entry(), text);
    EXPECT_EQ(enabled(), on) << text;
  }
  // Turning it on again replaces a hidden entry rather than keeping its flag.
  write_bytes(entry(), "[Desktop Entry]\nExec=quorel\nHidden=true\n");
  ASSERT_TRUE(autostart_enable({kId, "Quorel", "/usr/bin/quorel"}));
  EXPECT_TRUE(enabled());
}

TEST_F(AutostartTest, DisablingRemovesTheEntryAndAMissingOneIsNoError) {
  // No entry exists yet: the query must answer off without an error, since enabled() would report
  // one.
  EXPECT_FALSE(enabled());
  EXPECT_TRUE(autostart_disable(kId));
  ASSERT_TRUE(autostart_enable({kId, "Quorel", "/usr/bin/quorel"}));
  EXPECT_TRUE(autostart_disable(kId));
  EXPECT_FALSE(std::filesystem::exists(entry()));
  EXPECT_FALSE(enabled());
  EXPECT_TRUE(autostart_disable(kId));
}

TEST_F(AutostartTest, UnwritablePathsFailClearlyAndKeepTheEntry) {
  ASSERT_TRUE(autostart_enable({kId, "Quorel", "/usr/bin/quorel"}));
  const std::string before = read_bytes(entry());
  // A line break, a relative path, and the byte 0xff, which never occurs in valid UTF-8.
  for (const char* path : {"/opt/two\nlines/quorel", "relative/quorel", "/opt/\xff/quorel"}) {
    auto written = autostart_enable({kId, "Quorel", path});
    ASSERT_FALSE(written) << path;
    EXPECT_NE(written.error().find("the program's path"), std::string::npos) << written.error();
  }
  EXPECT_EQ(read_bytes(entry()), before);

  // The folder for entries is taken by a file.
  std::filesystem::remove_all(scratch_ / "autostart");
  write_bytes(scratch_ / "autostart", "not a folder");
  auto blocked = autostart_enable({kId, "Quorel", "/usr/bin/quorel"});
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().find((scratch_ / "autostart").string()), std::string::npos) << blocked.error();
  // Unlike a missing entry, a file in the folder's place makes disabling fail.
  EXPECT_FALSE(autostart_disable(kId));
}

TEST(RunningExecutable, IsThisTestProgram) {
  auto path = running_executable();
  ASSERT_TRUE(path) << path.error();
  EXPECT_TRUE(path->is_absolute());
  // Tied to the name of the test binary, so renaming that target means changing this too.
  EXPECT_EQ(path->filename(), "quorel_unit_tests");
}

}  // namespace
}  // namespace quorel::platform
