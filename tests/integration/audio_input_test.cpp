// Capture against the real PulseAudio server of scripts/with-session: its virtual microphone
// "ci_mic" is fed by whatever is played into the sink "ci_speaker", so a recording can be compared
// with the speech that was played. Extra sources in other sample formats are loaded per test.
#include "audio.h"

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/audio_input.h"
#include "platform/memory.h"

namespace quorel {
namespace {

using namespace std::chrono_literals;
using platform::SampleType;

// The standard output of a shell command, which is given at most 30 seconds.
std::string output_of(const std::string& command) {
  std::string out;
  FILE* pipe = popen(("timeout 30 sh -c '" + command + "' 2>&1").c_str(), "r");
  if (pipe == nullptr) return out;
  char chunk[4096];
  while (std::size_t got = std::fread(chunk, 1, sizeof chunk, pipe)) out.append(chunk, got);
  pclose(pipe);
  return out;
}

// A source loaded for one test and unloaded at its end.
class TemporarySource {
 public:
  TemporarySource(const std::string& name, const std::string& settings) {
    index_ = output_of("pactl load-module module-remap-source master=ci_speaker.monitor source_name=" + name + " " + settings);
    while (!index_.empty() && (index_.back() == '\n' || index_.back() == ' ')) index_.pop_back();
  }
  ~TemporarySource() { unload(); }
  void unload() {
    if (!index_.empty()) output_of("pactl unload-module " + index_);
    index_.clear();
  }
  bool loaded() const { return !index_.empty() && index_.find_first_not_of("0123456789") == std::string::npos; }

 private:
  std::string index_;
};

// Mono 16-bit samples of a canonical WAV file, as floats.
std::vector<float> wav_samples(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> out;
  std::size_t at = 12;
  while (at + 8 <= bytes.size()) {
    const std::string id(bytes.begin() + at, bytes.begin() + at + 4);
    const std::size_t size = bytes[at + 4] | bytes[at + 5] << 8 | bytes[at + 6] << 16 | std::size_t{bytes[at + 7]} << 24;
    if (id == "data") {
      for (std::size_t i = at + 8; i + 1 < bytes.size() && i + 1 < at + 8 + size; i += 2) {
        out.push_back(static_cast<float>(static_cast<std::int16_t>(bytes[i] | bytes[i + 1] << 8)) / 32768.0f);
      }
      break;
    }
    at += 8 + size + (size & 1);
  }
  return out;
}

// The best normalised correlation of `reference` against `captured` shifted by up to one second.
double best_correlation(std::span<const float> captured, const std::vector<float>& reference) {
  double best = 0;
  for (std::size_t lag = 0; lag < 16000 && lag < captured.size(); ++lag) {
    double cross = 0, energy_c = 0, energy_r = 0;
    for (std::size_t i = 0; i < reference.size() && lag + i < captured.size(); ++i) {
      cross += double{captured[lag + i]} * reference[i];
      energy_c += double{captured[lag + i]} * captured[lag + i];
      energy_r += double{reference[i]} * reference[i];
    }
    if (energy_c > 0 && energy_r > 0) best = std::max(best, cross / std::sqrt(energy_c * energy_r));
  }
  return best;
}

class PulseCapture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder = std::filesystem::temp_directory_path() / ("quorel-audio-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    output_of("espeak-ng -w " + (folder / "spoken.wav").string() + " \"Quorel records what you say into the microphone\"");
    output_of("sox " + (folder / "spoken.wav").string() + " -r 16000 -c 1 -b 16 " + (folder / "speech.wav").string());
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(folder); }

  void SetUp() override {
    if (std::getenv("PULSE_SERVER") == nullptr) GTEST_SKIP() << "runs inside scripts/with-session";
    speech = wav_samples(folder / "speech.wav");
    ASSERT_GT(speech.size(), 16000u);
    auto [commands, receiver] = make_channel<AudioCommand>();
    auto spawned = spawn_audio_thread(std::move(receiver), shared, [] {}, host);
    ASSERT_TRUE(spawned);
    thread = std::move(*spawned);
    capture = std::make_unique<AudioCapture>(std::move(commands), shared, host);
  }
  void TearDown() override {
    capture.reset();
    if (thread.joinable()) thread.join();
    output_of("pactl set-default-source ci_mic");
  }

  // Records while the speech is played into the virtual microphone; the samples at 16 kHz.
  Result<platform::PagedVector<float>> record_speech(std::optional<std::string> device_id) {
    auto started = capture_start(*capture, std::move(device_id));
    if (!started) return fail(started.error());
    output_of("paplay --device=ci_speaker " + (folder / "speech.wav").string());
    std::this_thread::sleep_for(300ms);  // the last blocks are still on their way
    return capture_stop(*capture);
  }

  static inline std::filesystem::path folder;
  std::vector<float> speech;
  std::shared_ptr<platform::AudioHost> host = platform::system_audio_host();
  std::shared_ptr<CaptureBuffer> shared = std::make_shared<CaptureBuffer>();
  std::unique_ptr<AudioCapture> capture;
  std::thread thread;
};

TEST_F(PulseCapture, ListsTheMicrophoneAndNoMonitors) {
  auto found = host->input_devices();
  ASSERT_TRUE(found) << found.error();
  const platform::InputDevice* mic = nullptr;
  for (const auto& device : found->devices) {
    EXPECT_EQ(device.id.find(".monitor"), std::string::npos) << device.id;
    if (device.id == "ci_mic") mic = &device;
  }
  ASSERT_NE(mic, nullptr);
  EXPECT_EQ(mic->label, "CI Microphone");
  ASSERT_TRUE(mic->config) << mic->config.error();
  EXPECT_EQ(mic->config->channels, 1);
  EXPECT_EQ(mic->config->sample_rate, 16000u);
  EXPECT_EQ(mic->config->format.type, SampleType::s16);
  EXPECT_EQ(mic->config->format.name, "s16le");
  EXPECT_EQ(found->default_id, "ci_mic");

  const auto devices = list_audio_devices(*host);
  ASSERT_FALSE(devices.empty());
  int defaults = 0;
  for (const auto& device : devices) defaults += device.is_default ? 1 : 0;
  EXPECT_EQ(defaults, 1);

  // A monitor as the server's default is no microphone: then there is no default at all.
  output_of("pactl set-default-source ci_speaker.monitor");
  found = host->input_devices();
  ASSERT_TRUE(found) << found.error();
  EXPECT_FALSE(found->default_id.has_value());
  EXPECT_EQ(capture_start(*capture, std::nullopt).error(), "no default input device");
}

TEST_F(PulseCapture, RecordsThePlayedSpeechInEverySourceFormat) {
  const struct {
    const char* name;
    const char* settings;
    SampleType type;
    bool big_endian;
    double min_correlation;  // the server's own resampling to other rates costs a little
  } cases[] = {
      {"ci_mic", "", SampleType::s16, false, 0.999},
      {"fmt_s24le", "format=s24le rate=48000 channels=2", SampleType::s24, false, 0.98},
      {"fmt_f32be", "format=float32be rate=44100 channels=1", SampleType::f32, true, 0.98},
      {"fmt_s32be", "format=s32be rate=22050 channels=2", SampleType::s32, true, 0.98},
      {"fmt_s24_32le", "format=s24-32le rate=16000 channels=1", SampleType::s24_in_32, false, 0.999},
      {"fmt_s16be", "format=s16be rate=32000 channels=3", SampleType::s16, true, 0.98},
  };
  for (const auto& c : cases) {
    std::optional<TemporarySource> source;
    if (std::string(c.name) != "ci_mic") {
      source.emplace(c.name, c.settings);
      ASSERT_TRUE(source->loaded()) << c.name;
    }
    auto found = host->input_devices();
    ASSERT_TRUE(found);
    for (const auto& device : found->devices) {
      if (device.id != c.name) continue;
      ASSERT_TRUE(device.config) << c.name;
      EXPECT_EQ(device.config->format.type, c.type) << c.name;
      EXPECT_EQ(device.config->format.big_endian, c.big_endian) << c.name;
    }
    auto recorded = record_speech(std::string("pulse:") + c.name);
    ASSERT_TRUE(recorded) << c.name << ": " << recorded.error();
    EXPECT_GE(best_correlation(*recorded, speech), c.min_correlation) << c.name;
  }
}

TEST_F(PulseCapture, ResumedStreamKeepsRecordingAndAStaleIdFallsBackToTheDefault) {
  auto first = record_speech(std::nullopt);
  ASSERT_TRUE(first) << first.error();
  auto second = record_speech("pulse:no_such_source");
  ASSERT_TRUE(second) << second.error();
  EXPECT_GE(best_correlation(*second, speech), 0.999);
  std::lock_guard guard(shared->lock);
  EXPECT_EQ(shared->sample_rate, 16000u);
  EXPECT_FALSE(shared->rebuild_requested);
}

TEST_F(PulseCapture, RemovedSourceMarksTheStreamForRebuild) {
  TemporarySource source("ci_mic_gone", "format=float32le rate=48000 channels=1");
  ASSERT_TRUE(source.loaded());
  ASSERT_EQ(capture_start(*capture, "pulse:ci_mic_gone"), Result<std::uint32_t>(48000));
  source.unload();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  bool flagged = false;
  while (!flagged && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    std::lock_guard guard(shared->lock);
    flagged = shared->rebuild_requested;
  }
  EXPECT_TRUE(flagged);
  (void)capture_stop(*capture);
  // The next start rebuilds: the id is gone, so it opens the default microphone instead.
  auto recorded = record_speech("pulse:ci_mic_gone");
  ASSERT_TRUE(recorded) << recorded.error();
  EXPECT_GE(best_correlation(*recorded, speech), 0.999);
}

// The count that lets a resumed start skip the list: the server's reports of a source coming or
// going and of a new default change it; a recording, which resumes and suspends the source, does not.
TEST_F(PulseCapture, TheDeviceCountMovesWithTheDevicesAndTheDefaultOnly) {
  EXPECT_FALSE(host->devices_generation()) << "nothing watches before the first list";
  ASSERT_TRUE(host->input_devices());
  const auto settled = [&] {
    std::optional<std::uint64_t> seen = host->devices_generation();
    for (int i = 0; i < 20; ++i) {  // reports come a moment after the change
      std::this_thread::sleep_for(50ms);
      const auto now = host->devices_generation();
      if (now == seen && i >= 4) break;
      seen = now;
    }
    return seen;
  };
  const auto first = settled();
  ASSERT_TRUE(first);

  ASSERT_TRUE(record_speech(std::nullopt));
  ASSERT_TRUE(record_speech(std::nullopt));
  EXPECT_EQ(settled(), first) << "recording is no change of the devices";

  std::optional<std::uint64_t> with_extra;
  {
    TemporarySource extra("ci_mic_extra", "source_properties=device.description=Extra");
    ASSERT_TRUE(extra.loaded());
    with_extra = settled();
    EXPECT_NE(with_extra, first);
  }
  const auto without_extra = settled();
  EXPECT_NE(without_extra, with_extra);
  output_of("pactl set-default-source ci_speaker.monitor");
  EXPECT_NE(settled(), without_extra);
}

// Stops the server for the length of a scope; it answers nothing meanwhile.
class FrozenServer {
 public:
  FrozenServer() {
    const char* runtime = std::getenv("PULSE_RUNTIME_PATH");
    std::ifstream file(std::filesystem::path(runtime != nullptr ? runtime : "") / "pid");
    file >> pid_;
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
  }
  ~FrozenServer() { thaw(); }
  void thaw() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
    pid_ = 0;
  }
  bool frozen() const { return pid_ > 0; }

 private:
  pid_t pid_ = 0;
};

// No client's record stream is left on the server once it answers again (the remapping source's
// own stream has no client: "-").
std::string client_record_streams() {
  return output_of("pactl list short source-outputs | awk -F\"\\t\" \"\\$3 != \\\"-\\\"\"");
}

void expect_nothing_left_behind() {
  std::string outputs;
  for (int i = 0; i < 50; ++i) {
    outputs = client_record_streams();
    if (outputs.empty()) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(outputs, "");
}

TEST_F(PulseCapture, ServerThatStopsAnsweringTimesOutAndLeavesNothingBehind) {
  auto found = host->input_devices();
  ASSERT_TRUE(found);
  platform::InputDevice mic;
  for (const auto& device : found->devices) {
    if (device.id == "ci_mic") mic = device;
  }
  ASSERT_TRUE(mic.config);
  auto ignore_block = [](std::span<const std::uint8_t>) {};
  auto ignore_error = [](const platform::StreamError&) {};
  {
    FrozenServer frozen;
    ASSERT_TRUE(frozen.frozen());
    EXPECT_EQ(host->input_devices().error(), "timed out");
    EXPECT_EQ(host->build_input_stream(mic, *mic.config, ignore_block, ignore_error).error(), "timed out");
    // A format the sound system cannot have is refused before anything is asked of the server.
    platform::InputConfig no_channels = *mic.config;
    no_channels.channels = 0;
    EXPECT_EQ(host->build_input_stream(mic, no_channels, ignore_block, ignore_error).error(), "invalid sample specification");
  }
  expect_nothing_left_behind();

  auto stream = host->build_input_stream(mic, *mic.config, ignore_block, ignore_error);
  ASSERT_TRUE(stream) << stream.error();
  EXPECT_NE(client_record_streams(), "");
  {
    FrozenServer frozen;
    EXPECT_EQ((*stream)->play().error(), "timed out");
    stream->reset();
  }
  expect_nothing_left_behind();

  // Through the audio thread, the frozen server is said to be so, in bounded time.
  {
    FrozenServer frozen;
    EXPECT_EQ(capture_start(*capture, std::nullopt).error(), "the sound server did not answer");
  }
  auto recorded = record_speech(std::nullopt);
  ASSERT_TRUE(recorded) << recorded.error();
  EXPECT_GE(best_correlation(*recorded, speech), 0.999);
}

}  // namespace
}  // namespace quorel
