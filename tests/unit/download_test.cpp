/*
 * Runs the model download against an HTTP server on the loopback address and checks the files,
 * requests and events it leaves behind. The fixture generates six small files, serves them from
 * RangeHost and describes them in DownloadSettings with sizes and digests; the last three are
 * parts that are joined into one encoder file. A test queues faults for a file name, starts
 * download_model or download_model_files, then compares Range headers, recorded waits, progress
 * events and folder contents. Requests are answered on other threads than the test's, so the host
 * and the recording application guard their shared state with a mutex.
 */
#include "download.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cctype>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "fake_app.h"
#include "files.h"
#include "loopback_server.h"

namespace quorel::download {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::ScratchDir;
using testing::sha256_hex;
using testing::write_bytes;

// Makes content that shows misplaced pieces: byte i is the seed plus i * 7 modulo 61, so with seed
// 'A' the text starts A, H, O and repeats after 61 bytes. Resuming at a wrong offset changes the
// digest unless the error is a multiple of 61, and a different seed gives each file its own
// content.
std::string pattern(std::size_t size, char seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(seed + static_cast<char>(i * 7 % 61));
  return out;
}

// What the host does to one request. ignore_range sends the whole file with status 200,
// wrong_range sends it as a 206 that starts at zero, hold waits before answering, and stall and
// cut_short stop after half the body. The two oversize faults send 100,000 bytes too many, one
// with a length announced and one without.
enum class Fault { none, not_found, ignore_range, cut_short, wrong_range, hold, stall, oversize, oversize_unannounced };

// The asset host on 127.0.0.1: honours "Range: bytes=N-" itself (206, or 416 with "bytes */size" past the
// end) and plays one queued fault per request.
class RangeHost {
 public:
  RangeHost()
      : server_([this](httplib::Server& routes) {
          routes.Get(R"(/model/(.*))", [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
        }) {}
  // A held request would keep the server from stopping.
  ~RangeHost() { release(); }

  std::string base() const { return server_.base() + "/model"; }
  void put(const std::string& name, std::string body) {
    std::lock_guard guard(lock_);
    files_[name] = std::move(body);
  }
  // Replaces whatever is still queued for the name, so an empty queue clears leftovers.
  void faults(const std::string& name, std::deque<Fault> queued) {
    std::lock_guard guard(lock_);
    faults_[name] = std::move(queued);
  }
  // The Range headers of every request for `name`, "" for none.
  std::vector<std::string> ranges(const std::string& name) {
    std::lock_guard guard(lock_);
    // A name that was not asked for yet gives an empty list, which tests use to show that no
    // request was made.
    return ranges_[name];
  }
  // Stays in force: later hold and stall faults pass their wait at once.
  void release() {
    std::lock_guard guard(lock_);
    released_ = true;
    gate_.notify_all();
  }
  // Returns false after ten seconds without a held request. The flag is not reset, so it reports
  // that some request has been held, not that one is waiting right now.
  bool wait_held() {
    std::unique_lock guard(lock_);
    return gate_.wait_for(guard, std::chrono::seconds(10), [this] { return holding_; });
  }
  // A request is still held: neither released nor given up by the server.
  bool holding() {
    std::lock_guard guard(lock_);
    return holding_ && !released_;
  }

 private:
  // Builds one answer in a fixed order: record the request, take a fault, look up the file, then
  // shape the reply. The lock is held until the handler returns, except while hold is waiting.
  // Body providers run after that return, which is why stall takes the lock again for itself.
  void answer(const httplib::Request& req, httplib::Response& res) {
    const std::string name = req.matches[1];
    std::unique_lock guard(lock_);
    const std::string range = req.get_header_value("Range");
    // Recorded before any fault is applied, so requests that are refused count as well.
    ranges_[name].push_back(range);
    Fault fault = Fault::none;
    // One fault is used up per request. Once the queue is empty the host answers normally, which
    // lets a retry succeed.
    if (auto& queue = faults_[name]; !queue.empty()) {
      fault = queue.front();
      queue.pop_front();
    }
    // The answers are shaped here, so the server library must not slice the body a second time.
    const_cast<httplib::Request&>(req).ranges.clear();
    auto found = files_.find(name);
    if (found == files_.end() || fault == Fault::not_found) {
      res.status = 404;
      return;
    }
    if (fault == Fault::hold) {
      holding_ = true;
      gate_.notify_all();
      // Waiting on the condition variable gives up the lock, so release and ranges can be called
      // meanwhile. After ten seconds the request is answered anyway.
      gate_.wait_for(guard, std::chrono::seconds(10), [this] { return released_; });
    }
    const std::string& body = found->second;
    std::size_t from = 0;
    // The number is read up to the dash: "bytes=100000-" gives 100000. Without a Range header the
    // start stays at zero.
    if (range.starts_with("bytes=") && fault != Fault::ignore_range) from = std::stoul(range.substr(6));
    if (from >= body.size() && from > 0) {
      res.status = 416;
      res.set_header("Content-Range", "bytes */" + std::to_string(body.size()));
      return;
    }
    // Answers as if the range were honoured but sends the file from its first byte. Appending this
    // to a partial file would repeat its beginning, so the client has to notice it from the
    // header.
    if (fault == Fault::wrong_range) {
      res.status = 206;
      res.set_header("Content-Range", "bytes 0-" + std::to_string(body.size() - 1) + "/" + std::to_string(body.size()));
      res.set_content(body, "application/octet-stream");
      return;
    }
    const std::string piece = body.substr(from);
    res.status = from > 0 ? 206 : 200;
    if (from > 0) {
      res.set_header("Content-Range",
                     "bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 1) + "/" + std::to_string(body.size()));
    }
    if (fault == Fault::stall) {
      // Half the body, then nothing more until released (at most ten seconds).
      res.set_content_provider(piece.size(), "application/octet-stream",
                               [this, piece](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 // A call with an offset above zero would come after the first
                                 // half was sent; returning false ends the transfer there.
                                 if (offset > 0) return false;
                                 sink.write(piece.data(), piece.size() / 2);
                                 std::unique_lock held(lock_);
                                 holding_ = true;
                                 gate_.notify_all();
                                 gate_.wait_for(held, std::chrono::seconds(10), [this] { return released_; });
                                 // Ends the body short of the announced length, so the client
                                 // cannot take it for a finished file.
                                 return false;
                               });
      return;
    }
    if (fault == Fault::oversize) {
      // The length sent covers the extra bytes, so a client can refuse before it reads the body.
      res.set_content(piece + std::string(100'000, 'x'), "application/octet-stream");
      return;
    }
    if (fault == Fault::oversize_unannounced) {
      // Chunked, so no length says beforehand how much comes.
      res.set_chunked_content_provider("application/octet-stream", [piece](std::size_t offset, httplib::DataSink& sink) {
        // The offset counts the bytes sent so far. For a file of 5000 bytes the calls come at 0,
        // 5000 and 55,000, and the one at 105,000 finishes the body.
        if (offset >= piece.size() + 100'000) {
          sink.done();
          return true;
        }
        const std::string block = offset < piece.size() ? piece : std::string(50'000, 'x');
        sink.write(block.data(), block.size());
        return true;
      });
      return;
    }
    if (fault == Fault::cut_short) {
      // Half the body, then the connection drops.
      res.set_content_provider(piece.size(), "application/octet-stream",
                               [piece](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset > 0) return false;
                                 sink.write(piece.data(), piece.size() / 2);
                                 return false;
                               });
      return;
    }
    res.set_content(piece, "application/octet-stream");
  }

  std::mutex lock_;
  std::condition_variable gate_;
  bool holding_ = false;
  bool released_ = false;
  std::map<std::string, std::string> files_;
  std::map<std::string, std::deque<Fault>> faults_;
  std::map<std::string, std::vector<std::string>> ranges_;
  // Declared last, so the lock, the maps and the flags exist before the server is built and are
  // still there while it is torn down.
  testing::LoopbackServer server_;
};

// An application whose event hook can act mid-run (a cancel from the page, for instance).
class DownloadApp : public testing::FakeApp {
 public:
  // Records the event under the lock but calls the hook after releasing it, so a hook may use
  // progress or types without locking itself out.
  void emit(const std::string& event, const shell::Json& payload) override {
    {
      std::lock_guard guard(lock);
      events.emplace_back(event, payload);
    }
    if (on_event) on_event(payload);
  }
  // Returns a copy of all payloads, including those of type installing and complete, and checks on
  // the way that they share one event name.
  std::vector<shell::Json> progress() {
    std::lock_guard guard(lock);
    std::vector<shell::Json> out;
    for (auto& [name, payload] : events) {
      EXPECT_EQ(name, "download-progress");
      out.push_back(payload);
    }
    return out;
  }
  std::vector<std::string> types() {
    std::vector<std::string> out;
    for (auto& payload : progress()) out.push_back(payload["type"]);
    return out;
  }
  std::mutex lock;
  std::function<void(const shell::Json&)> on_event;
};

// Sets up a complete small model on the host, with an application whose model folder does not
// exist yet. Tests change the settings or the host before they start a run.
class ModelDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* names[] = {"tokens.txt", "decoder.int8.onnx", "joiner.int8.onnx", "encoder.int8.onnx.part1",
                           "encoder.int8.onnx.part2", "encoder.int8.onnx.part3"};
    // The sizes add up to 283,234 bytes. The first part is by far the largest, so tests that need
    // a transfer in progress use that one.
    const std::size_t sizes[] = {3000, 5000, 4000, 200'000, 70'000, 1'234};
    std::string encoder;
    settings.total_bytes = 0;
    for (int i = 0; i < 6; ++i) {
      bodies[names[i]] = pattern(sizes[i], static_cast<char>('A' + i));
      host.put(names[i], bodies[names[i]]);
      settings.files.push_back({names[i], names[i], sha256_hex(bodies[names[i]]), sizes[i]});
      // The parts are the last three names, joined in table order. The encoder's digest is taken
      // over the joined bytes, while each part also has a digest of its own.
      if (i >= 3) encoder += bodies[names[i]];
      settings.total_bytes += sizes[i];
    }
    joined = encoder;
    settings.base_url = host.base();
    settings.encoder_sha256 = sha256_hex(encoder);
    // Records the waits between attempts instead of spending them, so tests can check their
    // lengths and run without delay.
    settings.sleep = [this](std::chrono::milliseconds wait, const std::atomic<bool>&) { sleeps.push_back(wait.count()); };
    app.manage(std::make_shared<engine::AppState>(dir.path() / "model"));
    app.manage(std::make_shared<DownloadController>());
  }
  // Drops the file rows that default settings may carry, so a run sees just the six rows added in
  // SetUp.
  DownloadSettings fresh_settings() {
    DownloadSettings s;
    s.files.clear();
    return s;
  }
  fs::path model() const { return dir.path() / "model"; }
  DownloadController& controller() { return app.state<DownloadController>(); }

  ScratchDir dir{"quorel-download"};
  RangeHost host;
  DownloadApp app;
  DownloadSettings settings = fresh_settings();
  std::map<std::string, std::string> bodies;
  std::string joined;
  std::vector<std::int64_t> sleeps;
};

// The percentage is rounded down: 6,704,787 bytes times 100 is 670,478,700, just below the total
// of 670,478,772, so it is 0, and one byte more gives 1. The largest 64-bit count would overflow
// when multiplied by 100 and must still give 100. A total of zero gives 0 instead of a division by
// zero.
TEST(ProgressPercentage, TruncatesTowardZeroAndClamps) {
  const std::pair<std::uint64_t, int> cases[] = {
      {0, 0}, {6'704'787, 0}, {6'704'788, 1}, {670'478'771, 99}, {670'478'772, 100}, {UINT64_MAX, 100}};
  for (auto [bytes, percent] : cases) EXPECT_EQ(progress_percentage(bytes), percent) << bytes;
  for (std::uint64_t bytes : {0ull, 1ull, 670'478'772ull}) EXPECT_EQ(progress_percentage(bytes, 0), 0) << "of 0 bytes";
}

// Compares the serialized text, so the order of keys matters as well as their values. Byte counts
// appear in progress events and are left out of the other two types.
TEST(DownloadProgressJson, KeysFollowTheTagInOrder) {
  EXPECT_EQ(download_progress_json({DownloadProgress::Type::progress, 5, MODEL_TOTAL_BYTES, 0}).dump(),
            R"({"type":"progress","downloaded_bytes":5,"total_bytes":670478772,"percentage":0})");
  EXPECT_EQ(download_progress_json({DownloadProgress::Type::installing, 0, 0, 100}).dump(),
            R"({"type":"installing","percentage":100})");
  EXPECT_EQ(download_progress_json({DownloadProgress::Type::complete, 0, 0, 100}).dump(),
            R"({"type":"complete","percentage":100})");
}

TEST_F(ModelDownload, FetchesVerifiesAndJoinsEverything) {
  const SimpleResult result = download_model(app, settings);
  ASSERT_TRUE(result.success) << result.error.value_or("");
  EXPECT_TRUE(engine::model_files_present(model()));
  EXPECT_EQ(read_bytes(model() / "encoder.int8.onnx"), joined);
  // After the join neither the parts nor any temporary file may remain beside the four installed
  // files.
  for (auto& entry : fs::directory_iterator(model())) {
    EXPECT_EQ(entry.path().string().find(".part"), std::string::npos) << entry.path();
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
  }
  auto types = app.types();
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(types[types.size() - 2], "installing");
  EXPECT_EQ(types.back(), "complete");
  EXPECT_FALSE(controller().in_progress.load());
  // An empty list of waits shows that every file came at the first attempt.
  EXPECT_TRUE(sleeps.empty());
}

// A partial temporary file is resumed with Range: a 206 appends, a 200 that ignores the range restarts it.
TEST_F(ModelDownload, ResumesAPartialTemporaryFile) {
  for (Fault fault : {Fault::none, Fault::ignore_range}) {
    SCOPED_TRACE(static_cast<int>(fault));
    // Each round gets a folder of its own, because the first one ends with a complete model that
    // the second would not fetch again.
    ScratchDir other("quorel-download-other");
    app.events.clear();
    const fs::path dest = other.path() / "model";
    fs::create_directories(dest);
    const std::string& tokens = bodies["tokens.txt"];
    // A 200 must truncate, so the stale prefix there is wrong on purpose.
    write_bytes(dest / "tokens.txt.tmp", fault == Fault::none ? tokens.substr(0, 1000) : std::string(1000, '!'));
    host.faults("tokens.txt", {fault});
    auto done = download_model_files(app, dest, controller(), settings);
    ASSERT_TRUE(done) << done.error();
    // Both rounds ask for the rest from byte 1000; what differs is how the host answers, and so
    // whether the client appends or starts over.
    EXPECT_EQ(host.ranges("tokens.txt").back(), "bytes=1000-");
    EXPECT_EQ(read_bytes(dest / "tokens.txt"), tokens);
    EXPECT_FALSE(fs::exists(dest / "tokens.txt.tmp"));
  }
}

// The temporary file already has all 3000 bytes, so the request for "bytes=3000-" is answered with
// 416. That must count as finished: one request, no restart and no deletion.
TEST_F(ModelDownload, ATemporaryFileAlreadyWholeCountsAsComplete) {
  fs::create_directories(model());
  write_bytes(model() / "tokens.txt.tmp", bodies["tokens.txt"]);
  const SimpleResult result = download_model(app, settings);
  ASSERT_TRUE(result.success) << result.error.value_or("");
  EXPECT_EQ(host.ranges("tokens.txt"), std::vector<std::string>{"bytes=3000-"});
  EXPECT_EQ(read_bytes(model() / "tokens.txt"), bodies["tokens.txt"]);
}

// The first part has 200,000 bytes and the connection drops after half. The second request
// therefore starts at 100000, after a single wait of one second.
TEST_F(ModelDownload, ADroppedConnectionIsResumedAfterOneSecond) {
  host.faults("encoder.int8.onnx.part1", {Fault::cut_short});
  const SimpleResult result = download_model(app, settings);
  ASSERT_TRUE(result.success) << result.error.value_or("");
  EXPECT_EQ(sleeps, std::vector<std::int64_t>{1000});
  EXPECT_EQ(host.ranges("encoder.int8.onnx.part1"), (std::vector<std::string>{"", "bytes=100000-"}));
  EXPECT_EQ(read_bytes(model() / "encoder.int8.onnx"), joined);
}

// The client asks for the bytes from 1000 and gets a 206 that starts at 0. It must discard what it
// has and ask again without a Range, as the second, empty entry shows.
TEST_F(ModelDownload, AMisplacedRangeRestartsTheFileFromZero) {
  fs::create_directories(model());
  write_bytes(model() / "decoder.int8.onnx.tmp", bodies["decoder.int8.onnx"].substr(0, 1000));
  host.faults("decoder.int8.onnx", {Fault::wrong_range});
  ::testing::internal::CaptureStdout();
  const SimpleResult result = download_model(app, settings);
  const std::string logged = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(result.success) << result.error.value_or("");
  EXPECT_EQ(host.ranges("decoder.int8.onnx"), (std::vector<std::string>{"bytes=1000-", ""}));
  EXPECT_NE(logged.find("unexpected Content-Range: bytes 0-4999/5000"), std::string::npos) << logged;
  EXPECT_EQ(read_bytes(model() / "decoder.int8.onnx"), bodies["decoder.int8.onnx"]);
}

// Four attempts have three waits between them, as nothing is waited for after the last. Giving up
// also removes the partial file that was there before the run.
TEST_F(ModelDownload, FourFailuresWaitOneTwoFourSecondsThenDropTheTemporaryFile) {
  fs::create_directories(model());
  write_bytes(model() / "tokens.txt.tmp", "partial");
  host.faults("tokens.txt", {Fault::not_found, Fault::not_found, Fault::not_found, Fault::not_found});
  ::testing::internal::CaptureStdout();
  const SimpleResult result = download_model(app, settings);
  const std::string logged = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.error, "The model server did not send tokens.txt (HTTP 404 Not Found). Try the download again later.");
  EXPECT_EQ(sleeps, (std::vector<std::int64_t>{1000, 2000, 4000}));
  EXPECT_FALSE(fs::exists(model() / "tokens.txt.tmp"));
  // The log counts attempts from zero, so four failures are numbered 0 to 3.
  for (int n = 0; n < 4; ++n) {
    EXPECT_NE(logged.find("[engine] download attempt " + std::to_string(n) + " for " + host.base() +
                          "/tokens.txt failed: HTTP 404 Not Found"),
              std::string::npos)
        << logged;
  }
  EXPECT_NE(logged.find("[engine] model download failed: The model server did not send tokens.txt (HTTP 404 Not Found). Try"),
            std::string::npos)
      << logged;
  EXPECT_TRUE(app.progress().empty());
}

// A host that sends more than a file's size is stopped at that size, whether or not it said so
// beforehand, and is not asked again; a temporary file already longer is started afresh.
TEST_F(ModelDownload, AFileIsNeverWrittenPastItsSize) {
  // The third value merely marks the round where the temporary file is too long; no fault is
  // queued on the host for it.
  for (Fault fault : {Fault::oversize, Fault::oversize_unannounced, Fault::ignore_range}) {
    SCOPED_TRACE(static_cast<int>(fault));
    ScratchDir other("quorel-download-other");
    const fs::path dest = other.path() / "model";
    fs::create_directories(dest);
    if (fault == Fault::ignore_range) {
      // 6000 bytes are on disk for a file of 5000, so there is nothing valid to resume.
      write_bytes(dest / "decoder.int8.onnx.tmp", std::string(6000, '!'));
    } else {
      // Four faults are queued although one request is expected. A client that tried again would
      // meet the same answer, and the request count below would show it.
      host.faults("decoder.int8.onnx", {fault, fault, fault, fault});
    }
    // The host is shared by all rounds and keeps its list of requests, so the count is compared
    // with the one from before the run.
    const auto requests = host.ranges("decoder.int8.onnx").size();
    ::testing::internal::CaptureStdout();
    auto done = download_model_files(app, dest, controller(), settings);
    ::testing::internal::GetCapturedStdout();
    if (fault == Fault::ignore_range) {
      // Longer than the row: fetched from the start, with no Range.
      ASSERT_TRUE(done) << done.error();
      EXPECT_EQ(host.ranges("decoder.int8.onnx").back(), "");
      continue;
    }
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(),
              "The model server sent a larger decoder.int8.onnx than this build expects (more than 5000 bytes), so it was refused. "
              "Try the download again later, or put the model's files in the model folder by hand.");
    EXPECT_EQ(host.ranges("decoder.int8.onnx").size(), requests + 1);
    EXPECT_TRUE(sleeps.empty());
    EXPECT_FALSE(fs::exists(dest / "decoder.int8.onnx.tmp"));
    EXPECT_FALSE(fs::exists(dest / "decoder.int8.onnx"));
    // Clears the three faults that were not used, which would otherwise hit the next round.
    host.faults("decoder.int8.onnx", {});
  }
}

// Verified under its temporary name, a wrong file never takes the real one's, and is not resumed later.
TEST_F(ModelDownload, AFetchedFileThatFailsVerificationNeverTakesItsName) {
  // The host now serves other content while the settings keep the original size and digest. The
  // transfer itself succeeds, so the checksum is what catches the difference.
  host.put("decoder.int8.onnx", "a proxy's error page");
  const SimpleResult result = download_model(app, settings);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.error, "The downloaded file was damaged; try again (checksum decoder.int8.onnx: expected " +
                              settings.files[1].sha256 + ", got " + sha256_hex("a proxy's error page") + ")");
  EXPECT_FALSE(fs::exists(model() / "decoder.int8.onnx"));
  EXPECT_FALSE(fs::exists(model() / "decoder.int8.onnx.tmp"));
  // The file fetched before the bad one stays installed, so a later run need not fetch it again.
  EXPECT_EQ(read_bytes(model() / "tokens.txt"), bodies["tokens.txt"]);
}

TEST_F(ModelDownload, AnUnreachableServerReadsAsASentenceWithItsCause) {
  settings.base_url = "http://127.0.0.1:1/model";  // nothing listens on port 1
  ::testing::internal::CaptureStdout();
  const SimpleResult result = download_model(app, settings);
  const std::string logged = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(result.success);
  EXPECT_TRUE(result.error->starts_with("Could not reach the model server (")) << *result.error;
  // The two fixed pieces take 95 characters, so a length above 100 means that a cause of at least
  // six stands between the brackets.
  EXPECT_TRUE(result.error->ends_with("). Check the network connection, then try the download again.") && result.error->size() > 100)
      << *result.error;
  EXPECT_NE(logged.find("[engine] model download failed: " + *result.error), std::string::npos) << logged;
}

// Cancels from inside an event, as a page would while a transfer runs. A cancel is not a failed
// attempt: it is neither retried nor logged as one, and just the final line names it.
TEST_F(ModelDownload, ACancelMidBodyDeletesTheTemporaryFileWithoutAWarning) {
  app.on_event = [this](const shell::Json& payload) {
    // The three files ahead of the first part take 12,000 bytes together, so a higher count means
    // that the encoder's first part is being received. The type is tested first because other
    // events carry no byte count.
    if (payload["type"] == "progress" && payload["downloaded_bytes"].get<std::uint64_t>() > 12'000) controller().cancelled = true;
  };
  ::testing::internal::CaptureStdout();
  const SimpleResult result = download_model(app, settings);
  const std::string logged = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.error, "download cancelled");
  EXPECT_FALSE(fs::exists(model() / "encoder.int8.onnx.part1.tmp"));
  EXPECT_FALSE(fs::exists(model() / "encoder.int8.onnx.part1"));
  EXPECT_EQ(logged.find("download attempt"), std::string::npos) << logged;
  EXPECT_NE(logged.find("[engine] model download failed: download cancelled"), std::string::npos) << logged;
  EXPECT_TRUE(sleeps.empty());
}

// A server that stops sending holds the transfer until the read time-out; a cancel ends it while the
// server still holds the connection.
TEST_F(ModelDownload, ACancelEndsATransferTheServerStalls) {
  host.faults("encoder.int8.onnx.part1", {Fault::stall});
  // Waits until half the body has been sent and the host is holding, so the cancel meets a
  // transfer that receives no more data.
  std::thread cancel([this] {
    if (host.wait_held()) controller().cancelled = true;
  });
  const SimpleResult result = download_model(app, settings);
  // Read before release, which would turn the answer to false.
  const bool still_held = host.holding();
  host.release();
  cancel.join();
  EXPECT_EQ(result.error, "download cancelled");
  EXPECT_TRUE(still_held);
  EXPECT_FALSE(fs::exists(model() / "encoder.int8.onnx.part1.tmp"));
  EXPECT_TRUE(sleeps.empty());
}

// A cancel without a run succeeds and leaves its flag set. The next run must reset the flag, or it
// would stop at once for a request made before it started.
TEST_F(ModelDownload, ACancelBeforeTheRunIsCleared) {
  EXPECT_EQ(serialize_simple_result(cancel_model_download(app)), R"({"success":true,"error":null})");
  EXPECT_TRUE(controller().cancelled.load());
  const std::string folder = shell::Json(model().string()).dump();
  // The list of missing files names the joined encoder, not its parts, because the parts are not
  // files of an installed model.
  EXPECT_EQ(model_status(app, settings).dump(),
            R"({"downloaded":false,"available":true,"downloading":false,"configured":true,"folder":)" + folder +
                R"(,"missing":["encoder.int8.onnx","decoder.int8.onnx","joiner.int8.onnx","tokens.txt"],"total_bytes":283234,"folder_error":null})");
  const SimpleResult result = download_model(app, settings);
  ASSERT_TRUE(result.success) << result.error.value_or("");
  EXPECT_EQ(model_status(app, settings).dump(),
            R"({"downloaded":true,"available":true,"downloading":false,"configured":true,"folder":)" + folder +
                R"(,"missing":[],"total_bytes":283234,"folder_error":null})");
}

TEST_F(ModelDownload, TheInlineCommandsAnswerThroughTheDispatcher) {
  fs::create_directories(model());
  // Content of a single byte is enough for the status to say downloaded: it looks at whether the
  // files are there and does not verify digests.
  for (auto name : engine::REQUIRED_MODEL_FILES) write_bytes(model() / std::string(name), "x");
  controller().in_progress = true;
  // The unit tests' build has no model download address.
  const std::string status = R"({"downloaded":true,"available":true,"downloading":true,"configured":false,"folder":)" +
                             shell::Json(model().string()).dump() + R"(,"missing":[],"total_bytes":0,"folder_error":null})";
  const std::pair<const char*, std::string> cases[] = {
      {"model_status", status},
      {"cancel_model_download", R"({"success":true,"error":null})"},
  };
  for (auto [command, expected] : cases) {
    testing::RecordedCall call(app, command);
    ASSERT_TRUE(invoke_dispatch(call.call));
    // The answer must be there as soon as the dispatch returns, with no waiting in between.
    ASSERT_TRUE(call.answer->has_value() && **call.answer) << command;
    EXPECT_EQ(std::get<shell::Json>(***call.answer).dump(), expected);
  }
  EXPECT_TRUE(controller().cancelled.load());
}

TEST_F(ModelDownload, ASecondRequestIsRefusedWhileTheFirstRuns) {
  // The host holds its first answer, so the first run is certain to be under way when the second
  // one is tried.
  host.faults("tokens.txt", {Fault::hold});
  SimpleResult first;
  std::thread running([&] { first = download_model(app, settings); });
  ASSERT_TRUE(host.wait_held());
  EXPECT_TRUE(model_status(app)["downloading"].get<bool>());
  const SimpleResult second = download_model(app, settings);
  EXPECT_FALSE(second.success);
  EXPECT_EQ(second.error, "download already in progress");
  // The refused call must leave the flag alone, since it still belongs to the first run.
  EXPECT_TRUE(controller().in_progress.load());
  host.release();
  // Joined before the result is read, because the other thread writes it.
  running.join();
  EXPECT_TRUE(first.success) << first.error.value_or("");
  EXPECT_FALSE(controller().in_progress.load());
}

// Only the largest part is fetched, one chunk per clock reading: an event goes out on the first chunk and
// then whenever 100 ms or more have passed since the last one.
TEST_F(ModelDownload, ProgressIsThrottledToOneEventPer100Milliseconds) {
  // The clock moves by this many milliseconds at each reading, so the three steps test a time that
  // stands still, one just below the limit and one exactly on it.
  for (std::int64_t step : {0, 99, 100}) {
    SCOPED_TRACE(step);
    ScratchDir other("quorel-download-other");
    const fs::path dest = other.path() / "model";
    fs::create_directories(dest);
    // The rows ahead of the first part in the table.
    const std::uint64_t before = 3000 + 5000 + 4000;
    for (auto& row : settings.files) {
      // All other rows are put in place with correct content, so the first part is the one file
      // left to fetch.
      if (row.local_name != "encoder.int8.onnx.part1") write_bytes(dest / row.local_name, bodies[row.local_name]);
    }
    auto clock = std::make_shared<std::chrono::steady_clock::time_point>();
    int readings = 0;
    settings.now = [&, clock] {
      ++readings;
      *clock += std::chrono::milliseconds(step);
      return *clock;
    };
    app.events.clear();
    auto done = download_model_files(app, dest, controller(), settings);
    ASSERT_TRUE(done) << done.error();
    std::vector<std::uint64_t> fetched;
    for (auto& payload : app.progress()) {
      if (payload["type"] != "progress") continue;
      const std::uint64_t bytes = payload["downloaded_bytes"];
      EXPECT_EQ(payload["total_bytes"], settings.total_bytes);
      EXPECT_EQ(payload["percentage"], progress_percentage(bytes, settings.total_bytes));
      // Keeps the events of the first part. Counts up to 12,000 belong to the files ahead of it,
      // and counts above 212,000 to the parts behind it.
      if (bytes > before && bytes <= before + 200'000) fetched.push_back(bytes);
    }
    // With three readings or more the steps expect different counts, for example 1, 2 and 3, so a
    // wrong limit cannot pass by chance.
    ASSERT_GT(readings, 2);
    // With a step of 0 just the first chunk gives an event. With 99 ms the limit is passed at
    // every second reading: 5 readings give events at 1, 3 and 5, which is (5 + 1) / 2. With 100
    // ms every reading gives one.
    const int expected = step == 0 ? 1 : step == 99 ? (readings + 1) / 2 : readings;
    EXPECT_EQ(static_cast<int>(fetched.size()), expected);
    EXPECT_TRUE(std::is_sorted(fetched.begin(), fetched.end()));
  }
}

// Goes through four repairs of the same folder in sequence, so each block starts from the complete
// model the previous one left. The request counts add up over the whole test.
TEST_F(ModelDownload, InstalledModelIsCheckedAndOnlyDamageIsFetched) {
  ASSERT_TRUE(download_model(app, settings).success);
  app.events.clear();
  auto hits_before = host.ranges("decoder.int8.onnx").size();

  // Intact: four verifications, nothing fetched, nothing joined.
  ASSERT_TRUE(download_model(app, settings).success);
  // The encoder counts as one of the four files checked, and there is no installing event because
  // nothing is joined.
  EXPECT_EQ(app.types(), (std::vector<std::string>{"progress", "progress", "progress", "progress", "complete"}));

  // A damaged decoder is fetched again alone.
  app.events.clear();
  write_bytes(model() / "decoder.int8.onnx", "damaged");
  ASSERT_TRUE(download_model(app, settings).success);
  EXPECT_EQ(host.ranges("decoder.int8.onnx").size(), hits_before + 1);
  EXPECT_EQ(host.ranges("encoder.int8.onnx.part1").size(), 1u);
  EXPECT_EQ(read_bytes(model() / "decoder.int8.onnx"), bodies["decoder.int8.onnx"]);
  EXPECT_EQ(app.types().back(), "complete");

  // A missing decoder beside an intact encoder is fetched alone: the encoder's parts are not asked for,
  // and the encoder is not rewritten.
  app.events.clear();
  fs::remove(model() / "decoder.int8.onnx");
  // The write time is kept because equal bytes alone would not show whether the encoder had been
  // written again.
  const auto encoder_written = fs::last_write_time(model() / "encoder.int8.onnx");
  ASSERT_TRUE(download_model(app, settings).success);
  EXPECT_EQ(host.ranges("decoder.int8.onnx").size(), hits_before + 2);
  EXPECT_EQ(host.ranges("encoder.int8.onnx.part1").size(), 1u);
  EXPECT_EQ(fs::last_write_time(model() / "encoder.int8.onnx"), encoder_written);
  EXPECT_EQ(read_bytes(model() / "decoder.int8.onnx"), bodies["decoder.int8.onnx"]);
  EXPECT_EQ(app.types().back(), "complete");

  // A damaged encoder is rebuilt from freshly fetched parts.
  app.events.clear();
  write_bytes(model() / "encoder.int8.onnx", "damaged");
  ASSERT_TRUE(download_model(app, settings).success);
  EXPECT_EQ(host.ranges("encoder.int8.onnx.part1").size(), 2u);
  EXPECT_EQ(read_bytes(model() / "encoder.int8.onnx"), joined);
  auto types = app.types();
  // The installing event comes right before the end and marks the join, which this repair needs
  // again.
  EXPECT_EQ(types[types.size() - 2], "installing");
  EXPECT_FALSE(fs::exists(model() / "encoder.int8.onnx.part1"));
}

// A build that could not verify anything refuses before it touches a file or the network.
TEST_F(ModelDownload, WithoutAnAddressOrADigestNothingIsTouched) {
  fs::create_directories(model());
  // None of this content matches a digest, so a run that started in spite of the bad settings
  // would replace it and be noticed below.
  for (auto& row : settings.files) write_bytes(model() / row.local_name, "placed by hand");
  write_bytes(model() / "encoder.int8.onnx", "placed by hand");
  // One change that makes the settings unusable, with the exact error it must cause.
  struct Case {
    const char* what;
    std::function<void(DownloadSettings&)> change;
    std::string error;
  };
  const Case cases[] = {
      {"no address", [](DownloadSettings& s) { s.base_url.clear(); }, "This build has no model download address"},
      {"a placeholder digest", [](DownloadSettings& s) { s.files[0].sha256 = "digest-not-configured"; },
       "This build has no digest for the model file tokens.txt"},
      {"an uppercase digest", [](DownloadSettings& s) { for (char& c : s.files[2].sha256) c = static_cast<char>(std::toupper(c)); },
       "This build has no digest for the model file joiner.int8.onnx"},
      {"no encoder digest", [](DownloadSettings& s) { s.encoder_sha256.clear(); },
       "This build has no digest for the model file encoder.int8.onnx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each case, so the changes do not pile up.
    DownloadSettings changed = settings;
    c.change(changed);
    const SimpleResult result = download_model(app, changed);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.error, c.error);
    // The status judges the settings as the download does, so a page can tell beforehand that a
    // run would be refused.
    EXPECT_FALSE(model_status(app, changed)["configured"].get<bool>());
  }
  for (auto& row : settings.files) EXPECT_EQ(read_bytes(model() / row.local_name), "placed by hand") << row.local_name;
  EXPECT_EQ(read_bytes(model() / "encoder.int8.onnx"), "placed by hand");
  EXPECT_TRUE(host.ranges("tokens.txt").empty());
  EXPECT_TRUE(app.progress().empty());
}

// A repair of an installed model with one damaged file, whatever the server does: the damaged file is
// replaced by a verified copy or left exactly as it was, every other file is untouched, and the model
// is installed afterwards.
TEST_F(ModelDownload, ARepairNeverMakesTheModelWorse) {
  // The server's behaviour during a repair. Combined with the four installed files this gives
  // sixteen rounds, each in its own folder.
  enum class Server { up, down, wrong_file, cancelled };
  const char* damaged_files[] = {"tokens.txt", "decoder.int8.onnx", "joiner.int8.onnx", "encoder.int8.onnx"};
  const Server servers[] = {Server::up, Server::down, Server::wrong_file, Server::cancelled};
  for (const char* damaged : damaged_files) {
    for (Server server : servers) {
      SCOPED_TRACE(std::string(damaged) + " with the server " + std::to_string(static_cast<int>(server)));
      ScratchDir other("quorel-repair");
      const fs::path dest = other.path() / "model";
      fs::create_directories(dest);
      std::map<std::string, std::string> installed = {{"tokens.txt", bodies["tokens.txt"]},
                                                      {"decoder.int8.onnx", bodies["decoder.int8.onnx"]},
                                                      {"joiner.int8.onnx", bodies["joiner.int8.onnx"]},
                                                      {"encoder.int8.onnx", joined}};
      // Overwrites one good entry, so the map describes the folder exactly as it is before the
      // run.
      installed[damaged] = "damaged " + std::string(damaged);
      for (auto& [name, bytes] : installed) write_bytes(dest / name, bytes);

      RangeHost wrong;
      DownloadSettings run = settings;
      // The previous round may have ended with the flag set and with a hook in place.
      controller().cancelled = false;
      app.on_event = nullptr;
      if (server == Server::down) run.base_url = "http://127.0.0.1:1/model";
      if (server == Server::wrong_file) {
        // The host has no file under the encoder's own name, so a damaged encoder is tested
        // through a wrong second part. In the other rounds that part does not matter, as an intact
        // encoder needs no parts.
        for (auto& [name, bytes] : bodies) wrong.put(name, name == "encoder.int8.onnx.part2" || name == damaged ? "wrong" : bytes);
        run.base_url = wrong.base();
      }
      // The page's cancel arrives while the run is under way.
      if (server == Server::cancelled) app.on_event = [this](const shell::Json&) { controller().cancelled = true; };

      auto done = download_model_files(app, dest, controller(), run);
      app.on_event = nullptr;
      // Holds for failed repairs too: the damaged file keeps its name until a verified copy can
      // replace it.
      EXPECT_TRUE(engine::model_files_present(dest));
      if (server == Server::up) {
        ASSERT_TRUE(done) << done.error();
        // Turning one side into a string makes this compare the text and not two pointers.
        EXPECT_EQ(read_bytes(dest / damaged), damaged == std::string("encoder.int8.onnx") ? joined : bodies[damaged]);
      } else {
        ASSERT_FALSE(done);
        const std::string expected = server == Server::down        ? "Could not reach the model server ("
                                     : server == Server::cancelled ? "download cancelled"
                                                                   : "The downloaded file was damaged; try again (checksum ";
        // Just the beginning is compared, since the rest carries a network cause or digests that
        // differ from round to round.
        EXPECT_TRUE(done.error().starts_with(expected)) << done.error();
        EXPECT_EQ(read_bytes(dest / damaged), installed[damaged]);
      }
      for (auto& [name, bytes] : installed) {
        if (name != damaged) {
          EXPECT_EQ(read_bytes(dest / name), bytes) << name;
        }
      }
      // Whether the repair worked or failed, no temporary file may stay behind.
      for (auto& entry : fs::directory_iterator(dest)) EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
    }
  }
}

}  // namespace
}  // namespace quorel::download
