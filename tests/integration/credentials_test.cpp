// The credential store against the real Secret Service: gnome-keyring on the session bus that
// scripts/with-session starts. The cases without a reachable service run in a child process of
// this binary, since GIO keeps its first session-bus connection for the life of a process.
#include "credentials.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../credential_limits.h"
#include <nlohmann/json.hpp>

// Exercises secret_set, secret_get and secret_delete in two settings. The CredentialsTest cases
// call them in this process and check the result from outside through gdbus and secret-tool. The
// CredentialsUnreachable cases prepare a bus address, then probe() starts this same binary again
// with that address; there CredentialsProbe.Run performs the operations and writes JSON lines,
// which the parent parses and judges. Declaration order matters in those cases: the directory
// holds the bus socket, configuration and logs, so it is created first and destroyed last, after
// the bus and its clients.
extern char** environ;

namespace quorel {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;


// The standard output of a short command, bounded by `timeout`.
std::string output_of(const std::string& command) {
  std::string out;
  // The command passes through the shell, and the timeout prefix covers its first program, so a
  // hanging tool ends the read loop after 10 s. Standard error is not captured.
  FILE* pipe = ::popen(("timeout 10 " + command).c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// Object paths of the keyring items, locked or not, stored for `entry` under the service "Quorel".
std::vector<std::string> items_of(const std::string& entry) {
  // The entry is pasted unescaped into text that both the shell and gdbus parse, so it must be a
  // plain name without quotes.
  const std::string reply = output_of(
      "gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
      "--method org.freedesktop.Secret.Service.SearchItems \"{'service': 'Quorel', 'username': '" + entry + "'}\"");
  std::vector<std::string> paths;
  // Scans the whole reply, so paths from both the unlocked and the locked list are collected. For
  // '/a/1' with its opening quote at 0, the closing quote is at 5 and substr(1, 4) gives /a/1. The
  // search resumes at the closing quote, which is not followed by a slash and so cannot match
  // again.
  for (std::size_t at = 0; (at = reply.find("'/", at)) != std::string::npos;) {
    const std::size_t end = reply.find('\'', at + 1);
    paths.push_back(reply.substr(at + 1, end - at - 1));
    at = end;
  }
  return paths;
}

std::string default_collection() {
  const std::string reply = output_of(
      "gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
      "--method org.freedesktop.Secret.Service.ReadAlias default");
  const std::size_t start = reply.find('\'');
  const std::size_t end = reply.find('\'', start + 1);
  // Without any quote in the reply, start is npos and start + 1 wraps to 0; that does no harm,
  // because start is tested before substr uses it. An empty answer means no path was found.
  return start == std::string::npos || end == std::string::npos ? "" : reply.substr(start + 1, end - start - 1);
}

class CredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "needs scripts/with-session";
  }
  void TearDown() override {
    // The keyring outlives a test, so entries are removed here even after a failed assertion; the
    // next run expects to begin without them. Outcomes are ignored because there may be nothing to
    // delete.
    for (const char* entry : {"quorel_test_entry", "quorel_test_limit", "quorel_test_bytes"}) (void)secret_delete(entry);
  }
};

TEST_F(CredentialsTest, WritingTwiceLeavesOneItemInTheDefaultCollection) {
  EXPECT_EQ(secret_get("quorel_test_entry"), std::nullopt);
  ASSERT_TRUE(secret_set("quorel_test_entry", "first"));
  auto second = secret_set("quorel_test_entry", "second value");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(secret_get("quorel_test_entry"), "second value");

  const auto items = items_of("quorel_test_entry");
  ASSERT_EQ(items.size(), 1u);
  const std::string collection = default_collection();
  ASSERT_FALSE(collection.empty());
  EXPECT_NE(collection, "/org/freedesktop/secrets/collection/session");
  // rfind with position 0 matches only at the start, so this is a prefix test. The added slash
  // keeps a collection such as /x/login from matching an item under /x/login2.
  EXPECT_EQ(items[0].rfind(collection + "/", 0), 0u) << items[0] << " not in " << collection;
  // A separate client finds the value by its attributes, which shows that the item is stored under
  // the service and username other programs would search for.
  EXPECT_EQ(output_of("secret-tool lookup service Quorel username quorel_test_entry"), "second value");
}

TEST_F(CredentialsTest, StoresUpTo1280Utf16UnitsAndRefusesOneMore) {
  testing::expect_utf16_limit("quorel_test_limit");
}

TEST_F(CredentialsTest, KeepsEveryByteOfTheText) {
  // The explicit length 3 keeps the text after the embedded NUL, which the plain constructor would
  // cut off. The other values cover multi-byte UTF-8 and text made of nothing but spaces and line
  // ends.
  for (const std::string& value : {std::string("a\0b", 3), std::string("\xC3\xA9t\xC3\xA9 \xE2\x82\xAC"), std::string(" \r\n ")}) {
    auto outcome = secret_set("quorel_test_bytes", value);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(secret_get("quorel_test_bytes"), value);
  }
}

TEST_F(CredentialsTest, DeletingSucceedsWhetherOrNotTheEntryExists) {
  EXPECT_TRUE(secret_delete("quorel_test_entry"));
  ASSERT_TRUE(secret_set("quorel_test_entry", "sk"));
  auto removed = secret_delete("quorel_test_entry");
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(secret_get("quorel_test_entry"), std::nullopt);
  // Asks the service directly, since secret_get returning nothing would not rule out an item that
  // is still there but locked.
  EXPECT_TRUE(items_of("quorel_test_entry").empty());
  EXPECT_TRUE(secret_delete("quorel_test_entry"));
}

// ---- Without a reachable Secret Service ----

// Runs in the child: each operation named in QUOREL_PROBE_OPS, one JSON line per operation into
// the file QUOREL_PROBE_OUT.
TEST(CredentialsProbe, Run) {
  const char* out_path = std::getenv("QUOREL_PROBE_OUT");
  const char* ops = std::getenv("QUOREL_PROBE_OPS");
  if (out_path == nullptr || ops == nullptr) GTEST_SKIP() << "runs only as the child of the tests below";
  std::ofstream out(out_path);
  // This fixed order, not the order in QUOREL_PROBE_OPS, decides the order of the output lines,
  // and the parent indexes them by it. The substring search works because none of the three names
  // contains another.
  for (const std::string op : {"set", "get", "delete"}) {
    if (std::string(ops).find(op) == std::string::npos) continue;
    const auto start = std::chrono::steady_clock::now();
    json line{{"op", op}};
    if (op == "set") {
      auto outcome = secret_set("quorel_test_probe", "sk-probe");
      // Null stands for success, a string for the error text. A get has no error to report, so its
      // line carries "value" instead, null when nothing came back.
      line["error"] = outcome ? json(nullptr) : json(outcome.error());
    } else if (op == "get") {
      auto value = secret_get("quorel_test_probe");
      line["value"] = value ? json(*value) : json(nullptr);
    } else {
      auto outcome = secret_delete("quorel_test_probe");
      line["error"] = outcome ? json(nullptr) : json(outcome.error());
    }
    line["seconds"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    out << line.dump() << "\n";
  }
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorel-credentials.XXXXXX").string();
    // mkdtemp writes the final name into the pattern's own buffer. On failure the path stays
    // empty, and the destructor then removes nothing.
    path_ = ::mkdtemp(pattern.data()) != nullptr ? pattern : "";
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Waits for a child for at most `limit`, then kills it; answers its wait status, or -1.
int reap(pid_t pid, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < end) {
    // waitpid has no time limit of its own, so it is polled without blocking, every 20 ms.
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(20ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  // As a wait status, -1 does not satisfy WIFEXITED, so a caller testing for a normal exit treats
  // a killed child as failed.
  return -1;
}

// Starts args[0], which must be a path since PATH is not searched, with both output streams
// appended to the log. An override such as A=2 drops an inherited A=1 first, so the child never
// sees two values for one name. Answers the pid, or -1 on failure.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& overrides, const std::string& log) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::string name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const auto& o : overrides) replaced = replaced || o.substr(0, o.find('=')) == name;
    if (!replaced) env.push_back(text);
  }
  env.insert(env.end(), overrides.begin(), overrides.end());
  std::vector<char*> argv;
  std::vector<char*> envp;
  // These pointers refer into the strings of args and env, so neither may change until posix_spawn
  // has returned.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // File actions run in the order they were added: descriptor 1 must already be the log when 2 is
  // made a copy of it.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// A message bus of our own with no service files, so nothing is activated on demand.
class PrivateBus {
 public:
  explicit PrivateBus(const std::filesystem::path& dir) {
    const auto socket = dir / "bus";
    address_ = "unix:path=" + socket.string();
    const auto config = dir / "bus.conf";
    std::ifstream bare(std::filesystem::path(QUOREL_TEST_FIXTURES) / "bare-session-bus.conf");
    std::string text(std::istreambuf_iterator<char>(bare), {});
    // The fixture must contain the 9-character marker @ADDRESS@; without it find answers npos and
    // replace throws.
    text.replace(text.find("@ADDRESS@"), 9, address_);
    // The temporary stream closes at the end of this statement, so the configuration is complete
    // on disk before the daemon reads it.
    std::ofstream(config) << text;
    // With --nofork the daemon stays the process that was spawned, so pid_ is the one to signal
    // later.
    pid_ = spawn({"/usr/bin/dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nopidfile"}, {},
                 (dir / "dbus.log").string());
    // The socket's appearance is the sign that the bus is up; 500 rounds of 20 ms allow about 10
    // s.
    for (int i = 0; i < 500 && pid_ > 0 && !std::filesystem::exists(socket); ++i) std::this_thread::sleep_for(20ms);
    ready_ = pid_ > 0 && std::filesystem::exists(socket);
  }
  ~PrivateBus() {
    // This guard is essential: kill with pid -1 would signal every process the user may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    reap(pid_, 5s);
  }
  bool ready() const { return ready_; }
  const std::string& address() const { return address_; }

 private:
  std::string address_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// Owns org.freedesktop.secrets on a bus and never answers a call.
class SilentOwner {
 public:
  explicit SilentOwner(const std::string& address) {
    GError* error = nullptr;
    // Opens a connection of its own to the given bus, not the session connection GIO shares within
    // the process.
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection_ == nullptr) {
      failure_ = error->message;
      g_error_free(error);
      return;
    }
    // Installed before the name is requested, so no call can slip through and get GDBus's
    // automatic error reply. The filter owns the message and must release it when dropping it;
    // replies pass, which RequestName below needs. It runs on GDBus's worker thread, so no main
    // loop is required.
    g_dbus_connection_add_filter(
        connection_,
        [](GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) -> GDBusMessage* {
          if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
            g_object_unref(message);
            return nullptr;
          }
          return message;
        },
        nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.freedesktop.secrets", 4u), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply == nullptr) {
      failure_ = error->message;
      g_error_free(error);
      return;
    }
    g_variant_unref(reply);
  }
  ~SilentOwner() {
    if (connection_ == nullptr) return;
    g_dbus_connection_close(connection_, nullptr, nullptr, nullptr);
    g_object_unref(connection_);
  }
  const std::string& failure() const { return failure_; }

 private:
  GDBusConnection* connection_ = nullptr;
  std::string failure_;
};

// Runs the probe in a child whose session bus is `address`; answers its lines.
std::vector<json> probe(const TempDir& dir, const std::string& address, const std::string& ops) {
  const auto out = dir.path() / "probe.jsonl";
  const auto log = dir.path() / "probe.log";
  // Removes the lines of an earlier probe in the same directory, so they cannot be taken for this
  // child's answers.
  std::filesystem::remove(out);
  const pid_t pid = spawn({"/proc/self/exe", "--gtest_filter=CredentialsProbe.Run"},
                          {"DBUS_SESSION_BUS_ADDRESS=" + address, "QUOREL_PROBE_OUT=" + out.string(), "QUOREL_PROBE_OPS=" + ops},
                          log.string());
  EXPECT_GT(pid, 0);
  if (pid <= 0) return {};
  const int status = reap(pid, 60s);
  std::ifstream log_in(log);
  // A skipped probe also exits with 0 but writes no lines, so callers check the number of lines
  // before indexing them.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "probe ended with status " << status << ":\n"
      << std::string(std::istreambuf_iterator<char>(log_in), std::istreambuf_iterator<char>());
  std::vector<json> lines;
  std::ifstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  return lines;
}

TEST(CredentialsUnreachable, ABusWithoutTheServiceAnswersTheStorageTextAtOnce) {
  TempDir dir;
  PrivateBus bus(dir.path());
  ASSERT_TRUE(bus.ready());
  const auto lines = probe(dir, bus.address(), "set,get,delete");
  ASSERT_EQ(lines.size(), 3u);
  // Told by the bus itself, without asking a service that is not there.
  const std::string expected = "No keyring service is running: install gnome-keyring or KWallet, then restart Quorel";
  EXPECT_EQ(lines[0]["error"], expected);
  EXPECT_EQ(lines[1]["value"], nullptr);
  EXPECT_EQ(lines[2]["error"], expected);
  for (const auto& line : lines) EXPECT_LT(line["seconds"].get<double>(), 1.0) << line.dump();
}

TEST(CredentialsUnreachable, NoBusAtTheAddressAnswersTheStorageText) {
  TempDir dir;
  // Nothing creates this socket, so connecting itself fails. Get is left out because its line has
  // no "error" to compare.
  const auto lines = probe(dir, "unix:path=" + (dir.path() / "nobody-listens").string(), "set,delete");
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    ASSERT_TRUE(line["error"].is_string()) << line.dump();
    EXPECT_EQ(line["error"], "No keyring service is running: install gnome-keyring or KWallet, then restart Quorel") << line.dump();
  }
}

// GDBus would wait 25 s for a reply; the store gives up well before that, and asks again at the next
// call, which the service may answer by then.
TEST(CredentialsUnreachable, AServiceThatNeverAnswersIsGivenUpOnWithinTheBoundAtEveryCall) {
  TempDir dir;
  PrivateBus bus(dir.path());
  ASSERT_TRUE(bus.ready());
  // Declared after the bus, so its connection is closed before the daemon is stopped.
  SilentOwner owner(bus.address());
  ASSERT_EQ(owner.failure(), "");
  const auto lines = probe(dir, bus.address(), "set,get");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["error"],
            "The keyring did not answer in time: try again in a moment");
  EXPECT_EQ(lines[1]["value"], nullptr);
  for (const auto& line : lines) {
    // The lower bound applies to the second call too: a quick answer there would mean the first
    // failure was remembered instead of the service being asked again.
    EXPECT_GE(line["seconds"].get<double>(), 4.5) << line.dump();
    EXPECT_LT(line["seconds"].get<double>(), 8.0) << line.dump();
  }
}

}  // namespace
}  // namespace quorel
