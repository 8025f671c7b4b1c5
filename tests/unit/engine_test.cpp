/*
 * Exercises the speech engine from model files on disk to decoded words: presence checks,
 * checksums, joining the encoder's parts, choosing the model folder and thread count, loading,
 * decoding, and handing memory back. Most cases build a throwaway folder, damage it in one way and
 * compare the exact error text, so a change of wording in the engine shows up here. The load tests
 * share a fixture that pairs a good tiny model with a fake app, and they follow a load through its
 * returned status, its recorded events and the shared state. Failures that would end the process
 * run in child processes, first against the bare library where it is expected to die, then through
 * the engine, which must answer with text and exit normally.
 */
#include "engine.h"

#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_app.h"
#include "files.h"
#include "lib.h"
#include "platform/file.h"
#include "platform/memory.h"
#include "platform/processors.h"
#include "scoped_env.h"
#include "sherpa/library.h"
#include "tiny_model.h"
#include "transcribe.h"

namespace quorel::engine {
namespace {

namespace fs = std::filesystem;
using testing::FakeApp;
using testing::read_bytes;
using testing::ScopedEnv;
using testing::ScratchDir;
using testing::sha256_hex;
using testing::tiny_model;
using testing::write_bytes;

// Serves both as the matching digest for an empty file and as the "got" half of the message when
// another digest was expected.
const std::string kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// ---- Model files ----

TEST(ModelFiles, TablesNameTheFilesInTheirOrder) {
  // The order matters beyond this check: missing files are reported in table order, and a load
  // names only the first one missing.
  EXPECT_EQ(REQUIRED_MODEL_FILES, (std::array<std::string_view, 4>{"encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx", "tokens.txt"}));
  // The encoder is listed as three parts here, so this table has six entries where the one above
  // has four.
  const std::array<std::string_view, 6> names = {"tokens.txt", "decoder.int8.onnx", "joiner.int8.onnx",
                                                 "encoder.int8.onnx.part1", "encoder.int8.onnx.part2", "encoder.int8.onnx.part3"};
  for (std::size_t i = 0; i < MODEL_FILES.size(); ++i) {
    EXPECT_EQ(MODEL_FILES[i].remote_name, names[i]);
    EXPECT_EQ(MODEL_FILES[i].local_name, names[i]);
  }
}

// Each case starts from four one-byte files, so only the kind of directory entry can decide the
// outcome, never the content.
TEST(ModelFiles, PresenceWantsFourRegularFilesOfAnyContentAndNamesTheMissing) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> arrange;
    std::vector<std::string> missing;
  };
  const Case cases[] = {
      {"four files, any content", [](const fs::path&) {}, {}},
      {"tokens.txt is a directory", [](const fs::path& d) { fs::remove(d / "tokens.txt"); fs::create_directory(d / "tokens.txt"); }, {"tokens.txt"}},
      {"joiner and decoder missing", [](const fs::path& d) {
         // The joiner is removed first but expected second: the answer follows the table's order,
         // not the order of removal.
         fs::remove(d / "joiner.int8.onnx");
         fs::remove(d / "decoder.int8.onnx");
       }, {"decoder.int8.onnx", "joiner.int8.onnx"}},
      {"encoder is a link to a file", [](const fs::path& d) {
         // The link is followed, so a model file may live elsewhere under another name.
         fs::rename(d / "encoder.int8.onnx", d / "elsewhere");
         fs::create_symlink(d / "elsewhere", d / "encoder.int8.onnx");
       }, {}},
      {"encoder is a dangling link", [](const fs::path& d) {
         fs::remove(d / "encoder.int8.onnx");
         // The link itself exists but its target does not, so the name counts as missing.
         fs::create_symlink(d / "nowhere", d / "encoder.int8.onnx");
       }, {"encoder.int8.onnx"}},
  };
  for (const Case& c : cases) {
    // A new folder for each case keeps one arrangement from leaking into the next.
    ScratchDir dir("quorel-engine");
    for (auto name : REQUIRED_MODEL_FILES) write_bytes(dir.path() / name, "x");
    c.arrange(dir.path());
    EXPECT_EQ(missing_model_files(dir.path()), c.missing) << c.name;
    // The two functions must agree: present exactly when the list of missing names is empty.
    EXPECT_EQ(model_files_present(dir.path()), c.missing.empty()) << c.name;
  }
  // A folder that does not exist is no special case; it simply lacks all four files.
  EXPECT_EQ(missing_model_files("/nonexistent/quorel").size(), 4u);
}

// A folder that is not there yet is no error, since it can still be created. Only a path already
// taken by something else gives a text.
TEST(ModelFiles, AFolderThatCannotBeOpenedSaysWhy) {
  ScratchDir dir("quorel-engine");
  write_bytes(dir.path() / "a-file", "x");
  EXPECT_EQ(model_folder_error(dir.path()), std::nullopt);
  EXPECT_EQ(model_folder_error(dir.path() / "not-yet"), std::nullopt);
  EXPECT_EQ(model_folder_error(dir.path() / "a-file"), "not a folder");
}

TEST(Checksum, ComparesLowercaseHexExactly) {
  ScratchDir dir("quorel-engine");
  // 200,000 bytes make three full blocks of 65,536 and a rest of 3,392, so both the loop over
  // blocks and the short last read are covered.
  const std::string big(200'000, 'q');  // several 64 KiB blocks
  write_bytes(dir.path() / "big", big);
  write_bytes(dir.path() / "empty", "");
  struct Case {
    const char* name;
    const char* file;
    std::string expected;
    std::string error;  // empty: passes
  };
  const std::string upper = [&] {
    std::string text = sha256_hex(big);
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char can hold.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  }();
  // The expected digest is echoed untouched in the message, which is why the newline case has a
  // line break before ", got".
  const Case cases[] = {
      {"right digest over many blocks", "big", sha256_hex(big), ""},
      {"empty file, digest of nothing", "empty", kEmptyDigest, ""},
      {"empty file, other digest", "empty", sha256_hex(big), "expected " + sha256_hex(big) + ", got " + kEmptyDigest},
      {"uppercase digest never matches", "big", upper, "expected " + upper + ", got " + sha256_hex(big)},
      {"trailing newline is not trimmed", "big", sha256_hex(big) + "\n", "expected " + sha256_hex(big) + "\n, got " + sha256_hex(big)},
      {"missing file: the system's text", "absent", kEmptyDigest, "No such file or directory"},
  };
  for (const Case& c : cases) {
    // Each case runs twice, once through the runtime and once by calling the task directly, and
    // both ways must give the same result and text.
    for (bool pooled : {false, true}) {
      const Status checked = pooled ? verify_checksum(FakeApp::runtime(), dir.path() / c.file, c.expected)
                                    : checksum_task(dir.path() / c.file, c.expected);
      if (c.error.empty()) {
        // The streamed operands are evaluated only when the check fails, so error() is not called
        // on a success.
        EXPECT_TRUE(checked) << c.name << ": " << checked.error();
      } else {
        ASSERT_FALSE(checked) << c.name;
        EXPECT_EQ(checked.error(), c.error) << c.name;
      }
    }
  }
}

TEST(EncoderJoin, JoinsPartsInOrderReplacingAnOlderEncoder) {
  ScratchDir dir("quorel-engine");
  write_bytes(dir.path() / "encoder.int8.onnx.part1", "first-");
  write_bytes(dir.path() / "encoder.int8.onnx.part2", std::string(3 << 20, 'm'));  // spans several blocks
  write_bytes(dir.path() / "encoder.int8.onnx.part3", "-last");
  write_bytes(dir.path() / "encoder.int8.onnx", "old encoder");
  // The join has to start this file afresh. Appending to it would put the stale bytes ahead of
  // "first-" in the finished encoder.
  write_bytes(dir.path() / "encoder.int8.onnx.assembling", "stale bytes from a failed join, longer than ever");

  ASSERT_TRUE(assemble_encoder(FakeApp::runtime(), dir.path()));
  EXPECT_EQ(read_bytes(dir.path() / "encoder.int8.onnx"), "first-" + std::string(3 << 20, 'm') + "-last");
  // On success the working file is gone, and the encoder stands complete under its final name.
  EXPECT_FALSE(fs::exists(dir.path() / "encoder.int8.onnx.assembling"));
  for (auto part : ENCODER_PARTS) EXPECT_TRUE(fs::exists(dir.path() / part)) << "the join itself deletes no part";

  // Deleting the parts is a separate step, so a caller can keep them until the joined encoder has
  // proved good.
  remove_encoder_parts(dir.path());
  for (auto part : ENCODER_PARTS) EXPECT_FALSE(fs::exists(dir.path() / part));
  remove_encoder_parts(dir.path());  // nothing left to delete: no complaint
}

// The join writes to the .assembling file and touches the real encoder only once all parts are in,
// so a failure halfway leaves a working encoder usable.
TEST(EncoderJoin, AMissingPartFailsAndLeavesTheEncoderAlone) {
  ScratchDir dir("quorel-engine");
  write_bytes(dir.path() / "encoder.int8.onnx.part1", "first");
  write_bytes(dir.path() / "encoder.int8.onnx.part3", "third");
  write_bytes(dir.path() / "encoder.int8.onnx", "working encoder");

  const Status joined = assemble_encoder(FakeApp::runtime(), dir.path());
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error(), "read encoder.int8.onnx.part2: No such file or directory");
  EXPECT_EQ(read_bytes(dir.path() / "encoder.int8.onnx"), "working encoder");
  // The leftover holds part one alone: parts are copied in order and the copy stops at the first
  // one it cannot read.
  EXPECT_EQ(read_bytes(dir.path() / "encoder.int8.onnx.assembling"), "first");
  EXPECT_TRUE(fs::exists(dir.path() / "encoder.int8.onnx.part1"));

  write_bytes(dir.path() / "encoder.int8.onnx.part2", "second");
  ASSERT_TRUE(assemble_encoder(FakeApp::runtime(), dir.path()));
  // The second join runs with that leftover in place. Continuing from it would have given
  // "firstfirstsecondthird".
  EXPECT_EQ(read_bytes(dir.path() / "encoder.int8.onnx"), "firstsecondthird");
}

TEST(EncoderJoin, UncreatableDestinationIsReported) {
  const Status joined = assemble_encoder(FakeApp::runtime(), "/nonexistent/quorel-model");
  ASSERT_FALSE(joined);
  // The parts are absent too, yet the text speaks of creating the encoder, so the destination is
  // opened before any part is read.
  EXPECT_EQ(joined.error(), "create encoder: No such file or directory");
}

// ---- Model directory ----

TEST(ModelDirectory, LocalAppDataWhenAbsoluteElseTheDataFolderNeverTheWorkingDirectory) {
  // An empty or relative LOCALAPPDATA is treated like an unset one. Using it would make the model
  // folder depend on where the program was started.
  struct Case {
    std::optional<std::string> local_app_data;
    const char* expected;
  };
  const Case cases[] = {
      {"/srv/appdata", "/srv/appdata/parakeet-models/parakeet-tdt-0.6b-v3"},
      {std::nullopt, "/home/u/.data/parakeet-models/parakeet-tdt-0.6b-v3"},
      {"", "/home/u/.data/parakeet-models/parakeet-tdt-0.6b-v3"},
      {"relative/dir", "/home/u/.data/parakeet-models/parakeet-tdt-0.6b-v3"},
  };
  for (const Case& c : cases) {
    // Both variables are set only for one pass of the loop, so the check after it has to set its
    // own environment.
    const ScopedEnv local_app_data("LOCALAPPDATA", c.local_app_data);
    const ScopedEnv data_home("XDG_DATA_HOME", "/home/u/.data");
    auto dir = model_directory();
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(dir->string(), c.expected) << c.local_app_data.value_or("(unset)");
  }
  // With neither variable set, the path is built from HOME plus .local/share.
  const ScopedEnv no_local_app_data("LOCALAPPDATA", std::nullopt);
  const ScopedEnv no_data_home("XDG_DATA_HOME", std::nullopt);
  const ScopedEnv home("HOME", "/home/v");
  EXPECT_EQ(model_directory()->string(), "/home/v/.local/share/parakeet-models/parakeet-tdt-0.6b-v3");
}

TEST(ThreadCount, CapsAtFourAndFallsBackToTwo) {
  // Zero processors gives two threads, one to four pass through unchanged, and anything above is
  // cut to four, as 5 and 16 show.
  const std::pair<unsigned, std::int32_t> cases[] = {{0, 2}, {1, 1}, {2, 2}, {4, 4}, {5, 4}, {16, 4}};
  for (auto [processors, threads] : cases) EXPECT_EQ(recognizer_thread_count(processors), threads) << processors;
}

// Under `taskset -c 0,1` the recognizer counts two processors: the CPUs the program may run on, not the machine's.
TEST(ThreadCount, FollowsTheCpuAffinity) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  // With only two CPUs allowed, a count of two would appear even if the narrowed mask were
  // ignored, so the test would prove nothing.
  if (CPU_COUNT(&allowed) < 3) GTEST_SKIP() << "needs three CPUs";
  cpu_set_t two;
  CPU_ZERO(&two);
  // Picks the first two CPUs out of the allowed set rather than CPUs 0 and 1, which may be outside
  // it. With 3, 5 and 7 allowed it takes 3 and 5.
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &two);
      ++taken;
    }
  }
  unsigned seen = 0;
  // Process id 0 means the calling thread, so narrowing the mask on a thread of its own leaves the
  // rest of the test program on its CPUs.
  std::thread pinned([&] {
    // If the mask cannot be set, seen stays 0 and the final check fails instead of passing by
    // accident.
    if (sched_setaffinity(0, sizeof two, &two) == 0) seen = platform::available_processors();
  });
  // Joining first makes the thread's write to seen visible and free of a race.
  pinned.join();
  EXPECT_EQ(seen, 2u);
}

// ---- Loading ----

std::string events_text(const FakeApp& app) {
  // One line per event, name then JSON, so a single string comparison checks the number, order and
  // content of the events.
  std::string out;
  for (const auto& [event, payload] : app.events) out += event + " " + payload.dump() + "\n";
  return out;
}

// The final newline is an ordinary literal joined to the raw one, because an escape inside a raw
// string would stay two characters. It matches the line end that events_text adds.
const char* kLoadingEvent = R"(engine-status-changed {"available":true,"running":false,"loading":true,"loadError":null})" "\n";
const char* kLoadedEvent = R"(engine-status-changed {"available":true,"running":true,"loading":false,"loadError":null})" "\n";

// Gives each test its own copy of a complete tiny model and an app whose state points at it, so
// tests may damage files freely.
class LoadModel : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::copy_tiny_model("tdt", dir_.path());
    app_.manage(std::make_shared<AppState>(dir_.path()));
  }
  AppState& state() { return app_.state<AppState>(); }
  std::string status() { return serialize_engine_status(read_engine_status(app_)); }

  // The command as the page calls it: through the dispatcher, on a task.
  Result<shell::Body> command(const char* name) {
    // The wait is bounded at 60 seconds, so a command that never answers does not stall the run.
    return testing::invoke_and_wait(app_, name, shell::Json::object(), std::chrono::seconds(60));
  }

  // Declared before app_ so that it is destroyed after it: the folder outlives the app whose state
  // refers to it.
  ScratchDir dir_{"quorel-engine"};
  FakeApp app_;
};

TEST_F(LoadModel, StatusBeforeAnyLoad) {
  EXPECT_EQ(status(), R"({"available":true,"running":false,"loading":false,"loadError":null})");
  auto answer = command("engine_status");
  ASSERT_TRUE(answer) << answer.error();
  // The command and the direct call must give the same text, down to the order of the keys.
  EXPECT_EQ(std::get<shell::Json>(*answer).dump(), status());
}

TEST_F(LoadModel, LoadsThroughTheCommandWithTwoEventsAndRemovesEncoderParts) {
  // A load that succeeds also clears away leftover encoder parts, although the encoder itself is
  // already complete here.
  for (auto part : ENCODER_PARTS) write_bytes(dir_.path() / part, "part");
  auto answer = command("load_model");
  ASSERT_TRUE(answer) << answer.error();
  // The command's answer is null; the page learns the new state from the events.
  EXPECT_TRUE(std::get<shell::Json>(*answer).is_null());
  EXPECT_EQ(events_text(app_), std::string(kLoadingEvent) + kLoadedEvent);
  EXPECT_EQ(status(), R"({"available":true,"running":true,"loading":false,"loadError":null})");
  for (auto part : ENCODER_PARTS) EXPECT_FALSE(fs::exists(dir_.path() / part));
}

// Two files are gone but the text names only the joiner, which comes first in the table. The check
// runs before the state turns to loading, so no event is sent. "available" stays true, so it does
// not tell whether the files are there.
TEST_F(LoadModel, MissingFileRefusesWithoutEventsOrStateChange) {
  fs::remove(dir_.path() / "joiner.int8.onnx");
  fs::remove(dir_.path() / "tokens.txt");
  const Status loaded = load_model(app_);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "missing model file: " + (dir_.path() / "joiner.int8.onnx").string());
  EXPECT_TRUE(app_.events.empty());
  EXPECT_EQ(status(), R"({"available":true,"running":false,"loading":false,"loadError":null})");
}

// The load's first check lets a directory through, although missing_model_files lists it as
// missing. The refusal therefore comes later, after the loading event, which is why two events are
// expected.
TEST_F(LoadModel, ADirectoryPassesThePresenceTestAndFailsTheLoad) {
  fs::remove(dir_.path() / "tokens.txt");
  fs::create_directory(dir_.path() / "tokens.txt");
  const Status loaded = load_model(app_);
  ASSERT_FALSE(loaded);
  // rfind with position 0 tests for a prefix; the rest of the text is left open.
  EXPECT_EQ(loaded.error().rfind("model files rejected: tokens.txt", 0), 0u) << loaded.error();
  EXPECT_EQ(app_.events.size(), 2u);
}

// Files that would hold a reader forever or fill the memory are refused by what they are, before a
// byte is read: the load answers with the text and the program goes on.
TEST_F(LoadModel, OddFilesAreRefusedBeforeTheyAreRead) {
  // An empty refusal marks the oversized file, whose text depends on the limit of the file it
  // replaces and is put together in the loop.
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::string refusal;
  };
  const Case cases[] = {
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, "a FIFO, not a regular file"},
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, "a device, not a regular file"},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }, "a folder, not a regular file"},
      {"a sparse 5 GB file", [](const fs::path& p) { write_bytes(p, ""); fs::resize_file(p, 5'000'000'000ULL); }, ""},
  };
  // The limits are 8,388,608 bytes for the tokens and 2,147,483,647 for the decoder. The sparse
  // file's 5,000,000,000 exceeds both while taking almost no disk space.
  const std::pair<const char*, std::uint64_t> files[] = {{"tokens.txt", 8ULL << 20}, {"decoder.int8.onnx", 2147483647ULL}};
  for (auto [name, bound] : files) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name) + " as " + c.what);
      const fs::path path = dir_.path() / name;
      // All cases share the fixture's folder, so the good bytes are kept and put back at the end
      // of each pass. Otherwise a later case would be refused for an earlier fault.
      const std::string good = read_bytes(path);
      fs::remove(path);
      c.make(path);
      // Runs on another thread so that the test can put a time limit on the wait.
      auto loading = std::async(std::launch::async, [&] { return load_model(app_); });
      // A hang shows as a failure here rather than as a test run that never ends.
      ASSERT_EQ(loading.wait_for(std::chrono::seconds(10)), std::future_status::ready);
      const Status loaded = loading.get();
      ASSERT_FALSE(loaded);
      const std::string refusal =
          c.refusal.empty() ? "5000000000 bytes, more than the " + std::to_string(bound) + " such a file can have" : c.refusal;
      EXPECT_EQ(loaded.error(), "model files rejected: " + std::string(name) + ": " + refusal);
      // A refusal must clear the flag, or the next pass would be turned away as a load already in
      // progress.
      EXPECT_FALSE(state().loading.load());
      fs::remove(path);
      write_bytes(path, good);
    }
  }
  // With the files put right the same state loads.
  EXPECT_TRUE(load_model(app_));
}

TEST_F(LoadModel, AFailedLoadKeepsTheEarlierRecognizerAndTheNextLoadClearsTheError) {
  ASSERT_TRUE(load_model(app_));
  const std::shared_ptr<Recognizer> first = state().recognizer;
  const std::string tokens = read_bytes(dir_.path() / "tokens.txt");
  // Two tokens against an encoder made for three: the files exist and can be read, so the fault is
  // found only when they are compared.
  write_bytes(dir_.path() / "tokens.txt", "\u2581hello 0\n<blk> 1\n");
  // Drops the two events of the first load, so that the comparison below sees the failed one
  // alone.
  app_.events.clear();

  ::testing::internal::CaptureStdout();
  const Status failed = load_model(app_);
  const std::string log = ::testing::internal::GetCapturedStdout();
  const std::string error = "model files rejected: tokens.txt: has 2 tokens, the encoder's vocab_size 2 needs 3";
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), error);
  EXPECT_NE(log.find("[quorel_lib::engine][ERROR] [engine] model load failed: " + error), std::string::npos) << log;
  // The same object must still be in place, not merely some recognizer. This is why "running"
  // stays true through the failure.
  EXPECT_EQ(state().recognizer, first);
  const std::string failed_status = R"({"available":true,"running":true,"loading":false,"loadError":")" + error + "\"}";
  // The loading event already shows "running" as true, so the page can tell a reload from a first
  // load.
  EXPECT_EQ(events_text(app_), std::string(R"(engine-status-changed {"available":true,"running":true,"loading":true,"loadError":null})") +
                                   "\nengine-status-changed " + failed_status + "\n");
  EXPECT_EQ(status(), failed_status);

  write_bytes(dir_.path() / "tokens.txt", tokens);
  app_.events.clear();
  ASSERT_TRUE(load_model(app_));
  // Asserted, not just expected, because the next line indexes into the events.
  ASSERT_EQ(app_.events.size(), 2u);
  EXPECT_TRUE(app_.events[0].second["loadError"].is_null()) << "cleared as the load starts";
  // The pointer held in first keeps the old recognizer alive, so a new one cannot reuse its
  // address and this comparison is meaningful.
  EXPECT_NE(state().recognizer, first);
}

TEST_F(LoadModel, ASecondLoadWhileOneRunsIsRefusedAtOnce) {
  // Both blocking threads are held, so the first load waits at its creation job.
  std::latch release(1);
  // Counts the blockers that have really started. Without waiting for both, the load's job could
  // slip onto a thread that is still free.
  std::latch held(2);
  std::vector<std::future<void>> blockers;
  for (int i = 0; i < 2; ++i) {
    blockers.push_back(FakeApp::runtime().spawn_blocking([&] {
      held.count_down();
      release.wait();
    }));
  }
  held.wait();
  // The first load needs its own thread, since it does not return until the blockers let go.
  auto first = std::async(std::launch::async, [&] { return load_model(app_); });
  // The flag is polled with a deadline, because nothing signals the moment at which the first load
  // sets it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!state().loading.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(state().loading.load());

  const Status second = load_model(app_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "model load already in progress");
  // One count down frees both blockers, which lets the creation job of the first load run.
  release.count_down();
  // The blockers use the latches by reference, so they must be finished before this scope ends.
  for (auto& blocker : blockers) blocker.get();
  EXPECT_TRUE(first.get());
  // Two events in total: the refused second load added none.
  EXPECT_EQ(events_text(app_), std::string(kLoadingEvent) + kLoadedEvent);
}

// ---- What the library would end the process on ----

// The unguarded library on these files: create, then decode one second of tone. Ends the process
// with status 0 only if the library survived.
void raw_library_load_and_decode(const fs::path& dir, std::size_t samples) {
  // The configuration stores bare pointers, so these strings are named locals that outlive the
  // create call. Pointers into temporaries would dangle.
  const std::string e = (dir / "encoder.int8.onnx").string(), d = (dir / "decoder.int8.onnx").string(),
                    j = (dir / "joiner.int8.onnx").string(), t = (dir / "tokens.txt").string();
  // The braces zero every field, so options not set below reach the library as 0 or null rather
  // than as stray bytes.
  SherpaOnnxOfflineRecognizerConfig config{};
  config.feat_config = {16000, 80};
  config.model_config.transducer = {e.c_str(), d.c_str(), j.c_str()};
  config.model_config.tokens = t.c_str();
  config.model_config.num_threads = 1;
  config.model_config.provider = "cpu";
  auto api = sherpa::api();
  if (!api) {
    // Surviving fails the test, which expects the library to end the process.
    std::fprintf(stderr, "%s\n", api.error().c_str());
    std::exit(0);
  }
  try {
    const SherpaOnnxOfflineRecognizer* recognizer = (*api)->create_offline_recognizer(&config);
    // A null recognizer means the library refused by itself. The function then falls through to
    // the exit with 0, which counts as having survived.
    if (recognizer != nullptr) {
      const std::vector<float> audio = testing::tone(testing::kLowTone, static_cast<double>(samples) / 16000);
      const SherpaOnnxOfflineStream* stream = (*api)->create_offline_stream(recognizer);
      (*api)->accept_waveform_offline(stream, 16000, audio.data(), static_cast<std::int32_t>(audio.size()));
      (*api)->decode_offline_stream(recognizer, stream);
    }
  } catch (...) {
    // An ONNX Runtime error that the library lets escape ends any caller that does not catch it.
    std::_Exit(3);
  }
  std::exit(0);
}

// The same files through the program: the load refuses them with a text and the process goes on.
void guarded_load_and_decode(const fs::path& dir, std::size_t samples) {
  FakeApp app;
  app.manage(std::make_shared<AppState>(dir));
  const Status loaded = load_model(app);
  // The leading newline starts the outcome on a line of its own, whatever the library printed
  // before it.
  std::fprintf(stderr, "\nload: %s\n", loaded ? "ok" : loaded.error().c_str());
  if (loaded) {
    auto text = decode_samples(app.state<AppState>().recognizer, testing::tone(testing::kLowTone, static_cast<double>(samples) / 16000));
    std::fprintf(stderr, "\ndecode: %s\n", text ? ("\"" + *text + "\"").c_str() : text.error().c_str());
  }
  // Exits with 0 after a refusal too: the exit code shows only that the process went on, and the
  // text tells what happened.
  std::exit(0);
}

// ---- The heap around a load, and the library's session options ----

double resident_mib() {
  // The second number in statm is the resident size in pages. With 4,096-byte pages, 25,600 of
  // them come to 100 MiB.
  long pages = 0;
  long resident = 0;
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(statm);
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Blocks of a few megabytes come from the heap, and a heap keeps what is freed below a block still
// in use; while a load holds the heap, that goes back within a bound, without waiting for the end.
TEST(LargeLoadHeap, FreedBlocksGoBackWhileALoadRunsAndAfterIt) {
  // AddressSanitizer's allocator stands in for glibc's and holds freed blocks in its quarantine.
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the heap is AddressSanitizer's";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "the heap is AddressSanitizer's";
#endif
#endif
  // 48 blocks of 4 MiB make 192 MiB.
  constexpr std::size_t kBlock = 4 << 20;
  constexpr int kBlocks = 48;
  // Held in an optional so that reset can end it at a chosen point, with the checks on either side
  // in one scope.
  std::optional<platform::LargeLoadHeap> heap(std::in_place);
  std::vector<char*> blocks;
  std::vector<std::unique_ptr<char[]>> pins;  // small blocks between the large ones, still in use
  for (int i = 0; i < kBlocks; ++i) {
    blocks.push_back(static_cast<char*>(std::malloc(kBlock)));
    ASSERT_NE(blocks.back(), nullptr);
    // Writing to the block makes its pages resident. Memory that is allocated but untouched would
    // not show in the measurement.
    std::memset(blocks.back(), 1, kBlock);
    // The pins stay allocated when the blocks are freed, so the heap cannot give everything back
    // just by shrinking from its top.
    pins.push_back(std::make_unique<char[]>(64));
  }
  const double full = resident_mib();
  for (char* block : blocks) std::free(block);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The memory goes back at some moment after the frees, not during them, so the size is polled
  // for up to ten seconds. Asking for 150 of the 192 MiB leaves 42 for whatever else changes in
  // the process.
  while (resident_mib() > full - 150 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LE(resident_mib(), full - 150) << "freed 192 MiB, resident " << full << " MiB before";
  heap.reset();
  // Ending the load must not bring the memory back.
  EXPECT_LE(resident_mib(), full - 150);
}

TEST(MemoryFile, ItsPathReadsTheBytesWhileItIsOpen) {
  // Covers no bytes at all, a short option line, and 70,000 bytes, which is more than one 64 KiB
  // read would return.
  for (const std::string& bytes : {std::string(), std::string("EnableCpuMemArena=0\n"), std::string(70000, 'x')}) {
    auto file = platform::memory_file("quorel-test", bytes);
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(read_bytes(file->path), bytes);
    const fs::path path = file->path;
    // Replacing the descriptor closes the old one, and that alone must make the path vanish;
    // nothing is deleted here.
    file->fd = platform::UniqueFd();
    EXPECT_FALSE(fs::exists(path)) << path;
  }
}

// A recognizer whose decodes all went well, a long one among them, still decodes the same words:
// its buffers are the heap's now, and the heap is trimmed after every decode.
TEST(SessionOptions, LongAndShortDecodesOfOneRecognizerGiveTheSameWords) {
  auto recognizer = create_recognizer(tiny_model(), 1);
  ASSERT_TRUE(recognizer) << recognizer.error();
  const std::vector<float> word = testing::tone(testing::kLowTone, 1);
  // Short, long, short on one recognizer: the third decode would show damage left by the long one.
  // The long audio is 389 seconds of tone(0, ...) followed by the one-second word, 6,240,000
  // samples at 16 kHz.
  for (const double seconds : {1.0, 390.0, 1.0}) {
    const std::vector<float> audio = seconds == 1.0 ? word : testing::joined(testing::tone(0, seconds - 1), word);
    auto text = decode_samples(*recognizer, audio);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "hello") << seconds << " s";
  }
}

// ---- Loading the library itself ----

TEST(RecognitionLibrary, AFolderWithoutAWorkingLibraryIsRefusedWithATextNamingTheFault) {
  // The folder of the running test program, found through its own link in /proc, so the test works
  // from any working directory.
  const fs::path beside = fs::read_symlink("/proc/self/exe").parent_path();
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> place;
    std::string says;  // after "speech recognition library <folder>/libsherpa-onnx-c-api.so cannot be used: "
  };
  const Case cases[] = {
      {"no library", [](const fs::path&) {}, "cannot open shared object file: No such file or directory"},
      {"not a library", [](const fs::path& d) { write_bytes(d / sherpa::kLibraryFile, std::string(5000, '\x93')); },
       "invalid ELF header"},
      // A library that loads but is not the recognizer's (the runtime, already loaded here, so it is
      // not loaded twice).
      {"another library", [&](const fs::path& d) { fs::create_symlink(beside / "libonnxruntime.so", d / sherpa::kLibraryFile); },
       "undefined symbol: SherpaOnnxCreateOfflineRecognizer"},
  };
  // Has to come before the cases: it shows that a good library loads here, and it brings in the
  // runtime that the last case links to.
  ASSERT_TRUE(sherpa::api()) << "the library beside the tests must load";
  for (const Case& c : cases) {
    ScratchDir dir("quorel-library");
    c.place(dir.path());
    auto loaded = sherpa::load_api(dir.path());
    ASSERT_FALSE(loaded) << c.name;
    const std::string prefix = "speech recognition library " + (dir.path() / sherpa::kLibraryFile).string() + " cannot be used: ";
    // The prefix must open the text and name the full path, while the loader's own words may stand
    // anywhere after it.
    EXPECT_EQ(loaded.error().rfind(prefix, 0), 0u) << c.name << ": " << loaded.error();
    EXPECT_NE(loaded.error().find(c.says), std::string::npos) << c.name << ": " << loaded.error();
  }
}

// EXPECT_EXIT takes a pattern, so the outcome has to be escaped to be matched as plain text:
// "tokens.txt" becomes "tokens\.txt". Unescaped, the parentheses in some messages would be read as
// groups and the text would not match.
std::string literally(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// Only a normal exit with 0 counts as survival. A signal, an abort and the exit with 3 after an
// escaped exception all count as dying.
bool did_not_survive(int status) { return !(WIFEXITED(status) && WEXITSTATUS(status) == 0); }

TEST(LibraryGuards, EveryFailureTheLibraryDiesOnBecomesAnErrorText) {
  // This style starts the test program afresh for each child instead of only forking, which
  // matters because the process already has running threads. The steps ahead of each death check
  // run again in the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    const char* variant;
    std::function<void(const fs::path&)> damage;
    std::size_t samples;
    std::string outcome;  // the guarded program's stderr line
    // False means only that the bare library is not asked to die on this input; its behaviour is
    // then left unchecked.
    bool raw_dies;
  };
  // Builds a damage step that replaces tokens.txt, leaving the rest of the model good.
  const auto tokens = [](const char* text) { return [text](const fs::path& d) { write_bytes(d / "tokens.txt", text); }; };
  const auto none = [](const fs::path&) {};
  const std::string rejected = "load: model files rejected: ";
  // In the two joiner cases the url decides the rule: a TDT model needs logits beyond its 3
  // tokens, so 3 are too few, while another model needs exactly 3, so 8 are too many. The sample
  // cases load normally and mark the lower edge: too few samples for a feature frame give an empty
  // text instead of an error, and kMinDecodeSamples is enough for a word.
  const Case cases[] = {
      {"tokens without <blk>", "tdt", tokens("\u2581hello 0\n\u2581world 1\n<unk> 2\n"), 16000, rejected + "tokens.txt: has no <blk> token", true},
      {"<blk> not last", "tdt", tokens("<blk> 0\n\u2581hello 1\n\u2581world 2\n"), 16000, rejected + "tokens.txt: <blk> is not the last token", true},
      {"wrong token count", "tdt", tokens("\u2581hello 0\n<blk> 1\n"), 16000,
       rejected + "tokens.txt: has 2 tokens, the encoder's vocab_size 2 needs 3", true},
      {"vocab_size missing", "no-vocab-size", none, 16000, rejected + "encoder.int8.onnx: metadata \"vocab_size\" is missing", true},
      {"pred_hidden missing", "no-pred-hidden", none, 16000, rejected + "encoder.int8.onnx: metadata \"pred_hidden\" is missing", true},
      {"no model type anywhere", "no-model-type", none, 16000, rejected + "encoder.int8.onnx: metadata \"model_type\" is missing", true},
      {"TDT url, RNN-T joiner", "tdt-url-rnnt-joiner", none, 16000,
       rejected + "joiner.int8.onnx: gives 3 logits, a TDT model needs more than the 3 tokens (durations follow them)", true},
      {"RNN-T url, TDT joiner", "rnnt-url-tdt-joiner", none, 16000,
       rejected + "joiner.int8.onnx: gives 8 logits, the 3 tokens need exactly that many (the encoder's url does not name a TDT model)", true},
      {"unknown normalize_type (dies at decode)", "bad-normalize-type", none, 16000,
       rejected + "encoder.int8.onnx: normalize_type \"sometimes\" is not one the recognizer knows (per_feature, NA)", true},
      {"feat_dim against the encoder (throws at decode)", "feat-dim-mismatch", none, 16000,
       rejected + "encoder.int8.onnx: takes 80 features per frame, the recognizer computes 64", true},
      {"int64 decoder targets (throws at decode)", "int64-targets", none, 16000,
       rejected + "decoder.int8.onnx: input 0 (targets) is int64, the recognizer passes int32", true},
      {"garbage encoder", "tdt", [](const fs::path& d) { write_bytes(d / "encoder.int8.onnx", std::string(5000, '\x93')); }, 16000,
       rejected + "encoder.int8.onnx: not a complete ONNX model (damaged or truncated)", false},
      {"truncated joiner", "tdt", [](const fs::path& d) { write_bytes(d / "joiner.int8.onnx", read_bytes(d / "joiner.int8.onnx").substr(0, 700)); },
       16000, rejected + "joiner.int8.onnx: not a complete ONNX model (damaged or truncated)", false},
      {"one sample (no feature frame)", "tdt", none, 1, "decode: \"\"", true},
      {"ten samples (no feature frame)", "tdt", none, 10, "decode: \"\"", true},
      {"one feature frame decodes", "tdt", none, kMinDecodeSamples, "decode: \"hello\"", false},
  };
  for (const Case& c : cases) {
    ScratchDir dir("quorel-engine");
    testing::copy_tiny_model(c.variant, dir.path());
    c.damage(dir.path());
    if (c.raw_dies) {
      // Checks the fixture before the guard: if the bare library survived this input, the guarded
      // run below would prove nothing.
      EXPECT_EXIT(raw_library_load_and_decode(dir.path(), c.samples), did_not_survive, "") << c.name << ": the fixture no longer shows the fault";
    }
    // Both halves are needed: the exit with 0 shows the process went on, and the matched text
    // shows it did so for the expected reason.
    EXPECT_EXIT(guarded_load_and_decode(dir.path(), c.samples), ::testing::ExitedWithCode(0), literally(c.outcome)) << c.name;
  }
}

}  // namespace
}  // namespace quorel::engine
