/*
 * Exercises audio capture from raw device bytes to the resampled floats a command returns. The
 * first tests call the conversion, cap, error, resampling and channel functions directly.
 * AudioThreadTest runs a real audio thread on a fake host: commands go in through one channel,
 * replies come back through another, and the host's call log shows what happened to the streams.
 * CaptureCommandsTest adds the command dispatcher, licence gate and Escape shortcut. Test and
 * audio thread share a CaptureBuffer and its lock. The thread ends once the last command sender is
 * dropped, so teardown must drop it before joining.
 */
#include "audio.h"

#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include "credentials.h"
#include "eula.h"
#include "fake_app.h"
#include "fake_audio.h"
#include "fake_secrets.h"
#include "fake_shortcuts.h"
#include "hotkey.h"
#include "lib.h"
#include "platform/memory.h"

namespace quorel {
namespace {

using platform::SampleType;
using platform::StreamErrorKind;
using testing::FakeApp;
using testing::FakeAudioHost;
using testing::RecordedCall;

std::uint32_t bits(float value) { return std::bit_cast<std::uint32_t>(value); }

// Bit for bit, so that -0.0 and 0.0 differ.
void expect_samples(std::span<const float> got, const std::vector<float>& want, const std::string& name) {
  // A fatal check returns from this helper and not from the calling test. Here that is enough to
  // keep the loop from indexing past the end of the shorter side.
  ASSERT_EQ(got.size(), want.size()) << name;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(bits(got[i]), bits(want[i])) << name << " [" << i << "]: " << got[i] << " vs " << want[i];
  }
}

// Recording is switched on because blocks that arrive while it is off are dropped, which would
// leave nothing to compare. The rate matters for the cap, which is counted in samples as rate
// times MAX_CAPTURE_SECS.
std::shared_ptr<CaptureBuffer> recording_buffer(std::uint32_t rate = 48000) {
  auto buffer = std::make_shared<CaptureBuffer>();
  buffer->sample_rate = rate;
  buffer->recording = true;
  return buffer;
}

TEST(InputSamples, EachRepresentationConvertsExactlyAndFramesAreAveraged) {
  // This is 32767 / 32768. Signed 16-bit samples are divided by 32768, so the lowest value reaches
  // -1.0 exactly and the highest stays one step below 1.0. Unsigned ones are shifted down by 32768
  // first, so 65535 ends at the same value.
  const float i16_max = 0.999969482421875f;
  const struct {
    const char* name;
    std::function<void(CaptureBuffer&)> feed;
    // The partial-frame row traces as follows: 16384 and 16384 average to 0.5, -32768 and 0
    // average to -0.5, and the fifth sample has no partner and is dropped. Two negative zeros must
    // average to -0.0, which a sum started from +0.0 would lose, since 0.0 + -0.0 is +0.0. A
    // channel count of 0 is taken as 1, which also avoids a division by zero.
    std::vector<float> want;
  } cases[] = {
      {"i16 extremes", [](CaptureBuffer& b) { on_input_samples_i16(b, 1, std::vector<std::int16_t>{-32768, 32767, 0}); },
       {-1.0f, i16_max, 0.0f}},
      {"u16 extremes", [](CaptureBuffer& b) { on_input_samples_u16(b, 1, std::vector<std::uint16_t>{0, 32768, 65535}); },
       {-1.0f, 0.0f, i16_max}},
      {"i24 extremes", [](CaptureBuffer& b) { on_input_samples_i24(b, 1, std::vector<std::int32_t>{-8388608, 8388607}); },
       {-1.0f, 0.9999998807907104f}},
      // 2147483647 rounds to 2^31 as a float before scaling.
      {"i32 extremes", [](CaptureBuffer& b) { on_input_samples_i32(b, 1, std::vector<std::int32_t>{2147483647, -2147483647 - 1}); },
       {1.0f, -1.0f}},
      {"f32 unclipped", [](CaptureBuffer& b) { on_input_samples_f32(b, 1, std::vector<float>{1.5f, -0.0f, -3.0f}); },
       {1.5f, -0.0f, -3.0f}},
      {"f64 rounded to float", [](CaptureBuffer& b) { on_input_samples_f64(b, 1, std::vector<double>{1.5, 0.1}); },
       {1.5f, static_cast<float>(0.1)}},
      {"stereo opposite halves", [](CaptureBuffer& b) { on_input_samples_f32(b, 2, std::vector<float>{0.5f, -0.5f}); }, {0.0f}},
      {"stereo negative zeros stay negative", [](CaptureBuffer& b) { on_input_samples_f32(b, 2, std::vector<float>{-0.0f, -0.0f}); },
       {-0.0f}},
      {"stereo partial frame dropped",
       [](CaptureBuffer& b) { on_input_samples_i16(b, 2, std::vector<std::int16_t>{16384, 16384, -32768, 0, 32767}); },
       {0.5f, -0.5f}},
      {"three channels", [](CaptureBuffer& b) { on_input_samples_f32(b, 3, std::vector<float>{0.25f, 0.25f, 0.5f}); },
       {1.0f / 3.0f}},
      {"channel count 0 is mono", [](CaptureBuffer& b) { on_input_samples_i16(b, 0, std::vector<std::int16_t>{16384}); }, {0.5f}},
  };
  for (const auto& c : cases) {
    // A fresh buffer for each row, because the feed functions append to what is already there.
    auto buffer = recording_buffer();
    c.feed(*buffer);
    expect_samples(buffer->samples, c.want, c.name);
  }
}

std::vector<std::uint8_t> f32_bytes(float value, bool big_endian) {
  std::uint32_t raw = bits(value);
  std::vector<std::uint8_t> out(4);
  // Byte i, counted from the least significant, goes to place i, or to 3 - i for big endian. 1.5f
  // is 0x3FC00000, so it becomes 00 00 c0 3f in little endian and 3f c0 00 00 in big endian.
  // Shifting the value instead of copying its memory makes the result independent of the machine's
  // own byte order.
  for (int i = 0; i < 4; ++i) out[big_endian ? 3 - i : i] = static_cast<std::uint8_t>(raw >> (8 * i));
  return out;
}

std::vector<std::uint8_t> f64_le_bytes(double value) {
  auto raw = std::bit_cast<std::uint64_t>(value);
  std::vector<std::uint8_t> out(8);
  // 1.5 is 0x3FF8000000000000, so the first six bytes are zero and the last two are f8 3f.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(raw >> (8 * i));
  return out;
}

TEST(InputBlock, DecodesEveryDeliveredLayoutWithSignAndByteOrder) {
  // 2^-23 is what a 24-bit sample of 1 converts to. The bytes ff ff ff must give its negative;
  // without sign extension they would read as 16777215 and land near +2.0.
  const float step24 = 0x1p-23f;
  const struct {
    const char* name;
    SampleType type;
    bool big_endian;
    std::uint16_t channels;
    std::vector<std::uint8_t> bytes;
    // For 24 bits carried in 32, the sample sits in the low three bytes and the top byte has no
    // say: 00 00 80 ff and 00 00 80 00 both give -1.0. In the row with three bytes of s16, 00 40
    // is 16384 and gives 0.5, and the lone 0x12 is ignored because it does not fill a sample.
    std::vector<float> want;
  } cases[] = {
      {"s16le", SampleType::s16, false, 1, {0x00, 0x80, 0xff, 0x7f, 0x00, 0x40}, {-1.0f, 0.999969482421875f, 0.5f}},
      {"s16be", SampleType::s16, true, 1, {0x80, 0x00, 0x7f, 0xff, 0x40, 0x00}, {-1.0f, 0.999969482421875f, 0.5f}},
      {"s16 odd byte left over", SampleType::s16, false, 1, {0x00, 0x40, 0x12}, {0.5f}},
      {"s16le stereo", SampleType::s16, false, 2, {0x00, 0x40, 0x00, 0x40, 0x00, 0x80, 0x00, 0x00}, {0.5f, -0.5f}},
      {"s24le sign extended", SampleType::s24, false, 1,
       {0x00, 0x00, 0x80, 0xff, 0xff, 0x7f, 0xff, 0xff, 0xff, 0x01, 0x00, 0x00},
       {-1.0f, 0.9999998807907104f, -step24, step24}},
      {"s24be sign extended", SampleType::s24, true, 1, {0x80, 0x00, 0x00, 0xff, 0xff, 0xff}, {-1.0f, -step24}},
      {"s24 in 32 low bytes", SampleType::s24_in_32, false, 1,
       {0xff, 0xff, 0x7f, 0x00, 0x00, 0x00, 0x80, 0xff, 0x00, 0x00, 0x80, 0x00},
       {0.9999998807907104f, -1.0f, -1.0f}},
      {"s24 in 32 big endian", SampleType::s24_in_32, true, 1, {0x00, 0x80, 0x00, 0x00}, {-1.0f}},
      {"s32le", SampleType::s32, false, 1, {0xff, 0xff, 0xff, 0x7f, 0x00, 0x00, 0x00, 0x80}, {1.0f, -1.0f}},
      {"s32be", SampleType::s32, true, 1, {0x80, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00}, {-1.0f, 0.5f}},
      {"f32le", SampleType::f32, false, 1, f32_bytes(-0.25f, false), {-0.25f}},
      {"f32be", SampleType::f32, true, 1, f32_bytes(1.5f, true), {1.5f}},
      {"f64le", SampleType::f64, false, 1, f64_le_bytes(1.5), {1.5f}},
      {"u16be", SampleType::u16, true, 1, {0x80, 0x00, 0x00, 0x00}, {0.0f, -1.0f}},
      {"unsupported appends nothing", SampleType::unsupported, false, 1, {0x80, 0x80}, {}},
  };
  for (const auto& c : cases) {
    auto buffer = recording_buffer();
    on_input_block(*buffer, {c.type, c.big_endian, c.name}, c.channels, c.bytes);
    expect_samples(buffer->samples, c.want, c.name);
  }
}

TEST(InputSamples, CapIsTestedOncePerBlockAndOnlyWhileRecording) {
  // A rate this low keeps the cap, and with it the buffers filled below, small.
  const std::uint32_t rate = 100;
  const std::size_t cap = std::size_t{rate} * MAX_CAPTURE_SECS;
  const std::vector<std::int16_t> stereo_block(960, 1000);  // 480 frames

  // A buffer already at the cap takes nothing from the block and raises cap_reached.
  auto at_cap = recording_buffer(rate);
  at_cap->samples.assign(cap, 0.0f);
  on_input_samples_i16(*at_cap, 2, stereo_block);
  EXPECT_EQ(at_cap->samples.size(), cap);
  EXPECT_TRUE(at_cap->cap_reached);

  // One sample short of the cap, the test at the start of the block still passes, so all 480
  // averaged frames go in and the buffer ends 479 samples past the cap. The flag stays down until
  // the next block finds the buffer full.
  auto below = recording_buffer(rate);
  below->samples.assign(cap - 1, 0.0f);
  on_input_samples_i16(*below, 2, stereo_block);
  EXPECT_EQ(below->samples.size(), cap - 1 + 480);  // the whole block, past the cap
  EXPECT_FALSE(below->cap_reached);

  // With recording off the block is dropped before the cap is looked at, so a full buffer that is
  // merely idle does not report a reached cap.
  auto idle = recording_buffer(rate);
  idle->recording = false;
  idle->samples.assign(cap, 0.0f);
  on_input_samples_i16(*idle, 2, stereo_block);
  EXPECT_EQ(idle->samples.size(), cap);
  EXPECT_FALSE(idle->cap_reached);
}

TEST(InputSamples, CapProductDoesNotOverflow32Bits) {
  // 12,000,000 Hz x 390 s is past 2^32; formed in 32 bits it would wrap to a small cap.
  auto buffer = recording_buffer(12'000'000);
  buffer->samples.assign(1'000'000, 0.0f);
  on_input_samples_i16(*buffer, 1, std::vector<std::int16_t>{1});
  EXPECT_EQ(buffer->samples.size(), 1'000'001u);
  EXPECT_FALSE(buffer->cap_reached);
}

TEST(StreamError, OnlyALostDeviceOrInvalidatedStreamAsksForARebuild) {
  const struct {
    StreamErrorKind kind;
    bool rebuild;
  } cases[] = {
      {StreamErrorKind::device_not_available, true}, {StreamErrorKind::stream_invalidated, true},
      {StreamErrorKind::device_busy, false},         {StreamErrorKind::route_changed, false},
      {StreamErrorKind::host_unavailable, false},    {StreamErrorKind::overrun, false},
      {StreamErrorKind::backend_specific, false},    {StreamErrorKind::other, false},
  };
  for (const auto& c : cases) {
    CaptureBuffer buffer;  // not recording: the flag is set all the same
    ::testing::internal::CaptureStdout();
    // The error only sets a flag on the buffer; reopening is left to the next start, as the log
    // text says. The kinds that ask for no rebuild must also print nothing.
    on_stream_error(buffer, {c.kind, "Entity killed"});
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(buffer.rebuild_requested, c.rebuild) << static_cast<int>(c.kind);
    EXPECT_FALSE(buffer.recording);
    if (c.rebuild) {
      EXPECT_NE(out.find("[quorel_lib::audio][WARN] [audio] stream lost, rebuilding on next start: Entity killed"),
                std::string::npos)
          << out;
    } else {
      EXPECT_EQ(out, "");
    }
  }
}

TEST(Resample, LinearInterpolationTable) {
  const struct {
    const char* name;
    std::vector<float> in;
    std::uint32_t rate;
    // The output holds floor(n x 16000 / rate) samples, so two samples at 48 kHz give none. Output
    // k reads input position k x rate / 16000: at 8 kHz the positions are 0, 0.5, 1 and 1.5, and
    // the last one, having no right neighbour, repeats the final sample. A rate of 0 gives an
    // empty result.
    std::vector<float> want;
  } cases[] = {
      {"16 kHz copied", {0.1f, -0.2f, 0.3f}, 16000, {0.1f, -0.2f, 0.3f}},
      {"rate 0", {0.1f, 0.2f}, 0, {}},
      {"no samples", {}, 48000, {}},
      {"48 kHz keeps every third", {0, 1, 2, 3, 4, 5, 6, 7, 8}, 48000, {0, 3, 6}},
      {"48 kHz too short", {0.5f, 0.5f}, 48000, {}},
      {"8 kHz midpoints, last repeated", {0, 1}, 8000, {0, 0.5f, 1, 1}},
      // The second output falls between the third and fourth input at 0.75625; rounding the product
      // before the sum gives a different last bit than a fused multiply-add would.
      {"separately rounded steps",
       {0, 0, 0x1.7b40ep-3f, -0x1.24231cp-1f, 0, 0},
       44100,
       {0, -0x1.8ba2ccp-2f}},
  };
  for (const auto& c : cases) expect_samples(resample_to_16k(c.in, c.rate), c.want, c.name);

  EXPECT_EQ(resample_to_16k(std::vector<float>(44100, 0.25f), 44100).size(), 16000u);
}

TEST(Resample, BytesAreLittleEndianFloats) {
  const std::vector<float> samples{1.0f, -0.0f};
  // 1.0f is 0x3F800000 and -0.0f is 0x80000000, so the lone set bit of the second sample shows up
  // in its last byte.
  EXPECT_EQ(to_le_bytes(samples), (std::vector<std::uint8_t>{0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x00, 0x80}));
  EXPECT_TRUE(to_le_bytes({}).empty());
}

TEST(Channel, DeliversInOrderAndReportsDisconnection) {
  auto [sender, receiver] = make_channel<int>();
  {
    // Destroying one copy of the sender must not close the channel while another lives, and the
    // value it sent stays queued.
    Sender<int> copy = sender;
    ASSERT_TRUE(copy.send(1));
  }
  ASSERT_TRUE(sender.send(2));
  EXPECT_EQ(*receiver.recv(), 1);
  // The deadline has already passed here, yet a queued value is still handed out: the queue counts
  // before the clock.
  EXPECT_EQ(*receiver.recv_until(std::chrono::steady_clock::now()), 2);
  // With a sender still alive, an empty queue ends in a timeout and not in a disconnection.
  // Callers can therefore tell a slow peer from one that is gone.
  EXPECT_EQ(receiver.recv_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(1)).error(), RecvFault::timeout);
  // The last sender is moved into another thread and destroyed there. After the join recv has
  // nothing left to wait for, so it must answer at once and not block.
  std::thread later([s = std::move(sender)]() mutable { Sender<int> gone = std::move(s); });
  later.join();
  EXPECT_EQ(receiver.recv().error(), RecvFault::disconnected);

  auto [orphan, dropped] = make_channel<int>();
  { auto gone = std::move(dropped); }
  // Sending fails as soon as the receiver is gone, so the sender learns that nobody will read the
  // value.
  EXPECT_EQ(orphan.send(3).error(), "sending on a closed channel");
}

// A running audio thread on a fake host, joined at the end of the test.
class AudioThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The two devices have different rates, so the rate in a reply also tells which of them was
    // opened.
    host->listed.devices = {FakeAudioHost::device("mic", 48000), FakeAudioHost::device("usb", 44100)};
    host->listed.default_id = "mic";
    auto [commands, receiver] = make_channel<AudioCommand>();
    // The callback runs on the audio thread and touches the fixture, so the fixture has to outlive
    // that thread; TearDown joins it.
    auto spawned = spawn_audio_thread(std::move(receiver), shared, [this] { ++cap_events; }, host);
    ASSERT_TRUE(spawned);
    thread = std::move(*spawned);
    // From here on the capture holds the command sender, which is what keeps the audio thread
    // running.
    capture = std::make_shared<AudioCapture>(std::move(commands), shared, host);
  }
  void TearDown() override { stop_thread(); }

  // The order matters: the thread leaves its loop only when the last command sender is gone, so
  // joining before the reset would wait for ever. The joinable test lets a test call this itself
  // before TearDown calls it again.
  void stop_thread() {
    capture.reset();
    if (thread.joinable()) thread.join();
  }

  // Sends Start and waits for the answer, as start_capture does, without touching the buffer.
  StartReply start(std::optional<std::string> device_id = std::nullopt) {
    auto [reply, answer] = make_channel<StartReply>();
    EXPECT_TRUE(capture->commands.send(AudioCommand{AudioCommand::Start{std::move(reply), std::move(device_id)}}));
    // The deadline turns a thread that hangs into a failed expectation. A reply sender dropped
    // without an answer ends up in the same "no answer" result.
    auto got = answer.recv_until(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    if (!got) return fail("no answer");
    return *got;
  }
  // Stop and Wake have no reply, so on return the command may still be queued. A later start()
  // that was answered shows that the commands before it have been handled, since the channel
  // delivers in order.
  void send(AudioCommand command) { ASSERT_TRUE(capture->commands.send(std::move(command))); }
  std::uint32_t sample_rate() {
    std::lock_guard guard(shared->lock);
    return shared->sample_rate;
  }

  std::shared_ptr<FakeAudioHost> host = std::make_shared<FakeAudioHost>();
  std::shared_ptr<CaptureBuffer> shared = std::make_shared<CaptureBuffer>();
  // Atomic because the audio thread counts it up while the test's thread polls it.
  std::atomic<int> cap_events = 0;
  std::shared_ptr<AudioCapture> capture;
  std::thread thread;
};

TEST_F(AudioThreadTest, FirstStartOpensStopPausesAndTheNextStartOnlyResumes) {
  EXPECT_EQ(start(), StartReply(48000));
  EXPECT_EQ(sample_rate(), 48000u);
  send({AudioCommand::Stop{}});
  send({AudioCommand::Wake{}});
  EXPECT_EQ(start(), StartReply(48000));
  // The second half has no "build mic": the paused stream is kept and played again. Wake leaves no
  // trace in the log.
  EXPECT_EQ(host->calls(), (std::vector<std::string>{"list", "build mic", "play mic", "pause mic", "list", "play mic"}));
  EXPECT_EQ(host->open_streams(), 1u);
}

TEST_F(AudioThreadTest, DeviceIdSelectsByHostAndSourceNameElseTheDefault) {
  const struct {
    const char* id;
    const char* opened;
  } cases[] = {
      {"pulse:usb", "usb"},   {"PULSE:usb", "usb"},   {"PuLsE:usb", "usb"},  {"usb", "mic"},
      {"wasapi:usb", "mic"},  {"pulse:gone", "mic"},  {"pulse:", "mic"},     {"pulse:usb:x", "mic"},
      {":usb", "mic"},        {"pulse:USB", "mic"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(start(c.id)) << c.id;
    EXPECT_EQ(sample_rate(), std::string(c.opened) == "usb" ? 44100u : 48000u) << c.id;
    // Reopening the same device never builds again, so look at which stream is live instead.
    host->forget_calls();
    send({AudioCommand::Stop{}});
    ASSERT_TRUE(start(std::string("pulse:") + c.opened));
    // Neither "release" nor "build" may appear in the log: the device expected from the row was
    // already the open one.
    EXPECT_EQ(host->calls(), (std::vector<std::string>{"pause " + std::string(c.opened), "list", "play " + std::string(c.opened)}))
        << c.id;
  }
}

TEST_F(AudioThreadTest, AnotherDeviceOrAChangedDefaultReleasesTheOldStreamFirst) {
  ASSERT_TRUE(start());
  host->forget_calls();
  EXPECT_EQ(start("pulse:usb"), StartReply(44100));
  EXPECT_EQ(sample_rate(), 44100u);
  // The new device is looked up first, but the old stream is released before the new one is built,
  // so two streams are not open at the same time.
  EXPECT_EQ(host->calls(), (std::vector<std::string>{"list", "release mic", "build usb", "play usb"}));

  host->forget_calls();
  host->listed.default_id = "usb";
  EXPECT_EQ(start(), StartReply(44100));  // the default is now the open device: resumed
  EXPECT_EQ(host->calls(), (std::vector<std::string>{"list", "play usb"}));

  host->forget_calls();
  host->listed.default_id = "mic";
  EXPECT_EQ(start(), StartReply(48000));
  EXPECT_EQ(host->calls(), (std::vector<std::string>{"list", "release usb", "build mic", "play mic"}));
}

TEST_F(AudioThreadTest, RebuildFlagReopensTheSameDeviceOnceAndIsCleared) {
  ASSERT_TRUE(start());
  // Reports a stream error as the sound server would. The audio thread is not told directly; it
  // finds the flag in the shared buffer on the next start.
  host->lose({StreamErrorKind::device_not_available, "Entity killed"});
  {
    std::lock_guard guard(shared->lock);
    EXPECT_TRUE(shared->rebuild_requested);
  }
  host->forget_calls();
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(start(), StartReply(48000));
  // The second start shows that the flag was cleared: it resumes without a release or a build.
  EXPECT_EQ(start(), StartReply(48000));
  const std::string out = ::testing::internal::GetCapturedStdout();
  // On a rebuild the release comes before the list, unlike a change of device, where the list has
  // to come first to learn that the device differs.
  EXPECT_EQ(host->calls(), (std::vector<std::string>{"release mic", "list", "build mic", "play mic", "list", "play mic"}));
  const std::string line = "[quorel_lib::audio][INFO] [audio] rebuilding stream (rebuild flag was set)";
  ASSERT_NE(out.find(line), std::string::npos) << out;
  // Searching on from one past the first hit shows that the line was logged once for two starts.
  EXPECT_EQ(out.find(line, out.find(line) + 1), std::string::npos) << out;
  std::lock_guard guard(shared->lock);
  EXPECT_FALSE(shared->rebuild_requested);
}

TEST_F(AudioThreadTest, NoDefaultDeviceReleasesTheStreamAndClearsTheRate) {
  ASSERT_TRUE(start());
  host->listed.default_id.reset();
  EXPECT_EQ(start(), StartReply(fail("no default input device")));
  // A rate of 0 marks that no stream is open, so a failed start must not leave the old 48000
  // behind.
  EXPECT_EQ(sample_rate(), 0u);
  EXPECT_EQ(host->open_streams(), 0u);
}

TEST_F(AudioThreadTest, ASoundServerThatDoesNotAnswerIsSaidSoWithAWarning) {
  ASSERT_TRUE(start());
  host->list_failure = "Connection refused";
  ::testing::internal::CaptureStdout();
  // The caller gets a fixed sentence, while the cause, "Connection refused", goes to the log
  // alone.
  EXPECT_EQ(start("pulse:mic"), StartReply(fail("the sound server did not answer")));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[quorel_lib::audio][WARN] [audio] the sound server did not answer: Connection refused\n"), std::string::npos)
      << out;
  EXPECT_EQ(sample_rate(), 0u);
  EXPECT_EQ(host->open_streams(), 0u);
}

// Listing takes a round of the sound server; a start with the last choice, while the server has
// reported no device coming, going or becoming the default, only resumes.
TEST_F(AudioThreadTest, AResumedStartListsOnlyWhenTheChoiceOrTheDevicesChanged) {
  host->set_generation(7);
  // Runs one stop and start and returns the host calls they made. The log is cleared before the
  // stop, so each expected list begins with the pause.
  const auto next_start = [&](std::optional<std::string> device_id) {
    host->forget_calls();
    send({AudioCommand::Stop{}});
    EXPECT_TRUE(start(std::move(device_id)));
    return host->calls();
  };
  using Calls = std::vector<std::string>;
  // This first start does the listing that later ones are measured against; generation 7 and the
  // default choice are then what the thread knows.
  ASSERT_EQ(start(), StartReply(48000));
  EXPECT_EQ(next_start(std::nullopt), (Calls{"pause mic", "play mic"}));
  EXPECT_EQ(next_start("pulse:mic"), (Calls{"pause mic", "list", "play mic"})) << "another choice, the same device";
  EXPECT_EQ(next_start("pulse:mic"), (Calls{"pause mic", "play mic"}));

  host->set_generation(8);
  host->listed.default_id = "usb";
  // The new generation forces a list, but the named choice still resolves to mic, so the changed
  // default does not disturb the stream.
  EXPECT_EQ(next_start("pulse:mic"), (Calls{"pause mic", "list", "play mic"}));
  // Going back to the default is a different choice, so it lists again and finds that the default
  // has become usb.
  EXPECT_EQ(next_start(std::nullopt), (Calls{"pause mic", "list", "release mic", "build usb", "play usb"}));
  EXPECT_EQ(next_start(std::nullopt), (Calls{"pause usb", "play usb"}));

  host->set_generation(std::nullopt);  // the server's reports are lost: only a list is sure
  EXPECT_EQ(next_start(std::nullopt), (Calls{"pause usb", "list", "play usb"}));
  host->set_generation(8);
  EXPECT_EQ(next_start(std::nullopt), (Calls{"pause usb", "list", "play usb"})) << "what was known before the loss is not trusted";
  EXPECT_EQ(next_start(std::nullopt), (Calls{"pause usb", "play usb"}));

  // The choice and the generation are unchanged here, so it is the rebuild flag alone that brings
  // the release, the list and the new build.
  host->lose({StreamErrorKind::device_not_available, "Entity killed"});
  EXPECT_EQ(next_start(std::nullopt), (Calls{"pause usb", "release usb", "list", "build usb", "play usb"}))
      << "a rebuild looks the device up again";
}

TEST_F(AudioThreadTest, OpenFailuresAnswerTheirStepTextAndHoldNoStream) {
  // One device fails when its configuration is asked for, the other has a format that cannot be
  // converted. Both stop the opening before a stream is built.
  auto bad_config = FakeAudioHost::device("broken");
  bad_config.config = fail("No such entity");
  auto eight_bit = FakeAudioHost::device("old");
  eight_bit.config->format = {SampleType::unsupported, false, "u8"};
  host->listed.devices.push_back(bad_config);
  host->listed.devices.push_back(eight_bit);

  const struct {
    const char* id;
    std::optional<std::string> build_failure;
    std::optional<std::string> play_failure;
    const char* answer;
  } cases[] = {
      {"pulse:broken", {}, {}, "default_input_config: No such entity"},
      {"pulse:old", {}, {}, "unsupported sample format: u8"},
      {"pulse:mic", "timed out", {}, "build_input_stream: timed out"},
      {"pulse:mic", {}, "Access denied", "stream.play: Access denied"},
  };
  for (const auto& c : cases) {
    // The failures left by the previous row must go first, or opening usb below would fail in
    // place of the step under test.
    host->build_failure.reset();
    host->play_failure.reset();
    ASSERT_TRUE(start("pulse:usb"));  // a stream to give up
    host->build_failure = c.build_failure;
    host->play_failure = c.play_failure;
    EXPECT_EQ(start(c.id), StartReply(fail(c.answer))) << c.id;
    EXPECT_EQ(sample_rate(), 0u) << c.id;
    // Zero covers both streams: usb, given up for the new device, and in the "Access denied" row
    // also the mic stream that was built but could not be played.
    EXPECT_EQ(host->open_streams(), 0u) << c.id;
  }
  host->build_failure.reset();
  host->play_failure.reset();
  EXPECT_EQ(start(), StartReply(48000));  // the next start tries again
}

TEST_F(AudioThreadTest, FailedResumeStillAnswersTheRate) {
  ASSERT_TRUE(start());
  host->play_failure = "Bad state";
  // The stream is already open, so this start is a resume. A play that fails here keeps the stream
  // and still answers the rate, in contrast to a play that fails right after a build, which gives
  // the stream up.
  EXPECT_EQ(start(), StartReply(48000));
  EXPECT_EQ(host->open_streams(), 1u);
}

TEST_F(AudioThreadTest, CapEventOncePerRecording) {
  auto record_past_cap = [&] {
    ASSERT_TRUE(capture_start(*capture, std::nullopt));
    {
      std::lock_guard guard(shared->lock);
      // Fills the buffer straight to the cap, since feeding over six minutes of blocks would be
      // slow. The small block delivered next is the one that finds it full and raises cap_reached.
      shared->samples.assign(std::size_t{48000} * MAX_CAPTURE_SECS, 0.0f);
    }
    host->deliver_s16({1, 2, 3});
  };
  auto wait_for_events = [&](int count) {
    // The event comes from the audio thread in its own time, so the count is polled, with a
    // deadline so that a missing event fails the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (cap_events < count && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(cap_events, count);
  };

  record_past_cap();
  wait_for_events(1);
  // More blocks past the cap and more passes of the loop (each answered start is one) emit nothing.
  host->deliver_s16({1, 2, 3});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(start());
  EXPECT_EQ(cap_events, 1);

  (void)capture_stop(*capture);
  // A new recording must be able to report its cap again, which brings the total to two.
  record_past_cap();
  wait_for_events(2);
}

// How many pages of [start, start + bytes) the process still holds in memory; none once the range
// is no longer mapped.
std::size_t resident_pages(const void* start, std::size_t bytes) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  // mincore wants a page-aligned address, so the start is rounded down and the length grows by the
  // same amount. With 4096-byte pages, start 8292 and 5000 bytes give first 8192 and length 5100,
  // which rounds up to 2 pages.
  const auto first = reinterpret_cast<std::uintptr_t>(start) & ~(page - 1);
  const std::size_t length = reinterpret_cast<std::uintptr_t>(start) + bytes - first;
  std::vector<unsigned char> states((length + page - 1) / page);
  // The call fails when part of the range is unmapped, which is read as memory already given back.
  if (::mincore(reinterpret_cast<void*>(first), length, states.data()) != 0) return 0;
  std::size_t resident = 0;
  // The lowest bit of each entry says whether the page is resident; the other bits are reserved
  // and must be masked off.
  for (const unsigned char state : states) resident += state & 1;
  return resident;
}

// A long recording grows its buffer on the sound server's thread. Once a model load has set the
// heap's thresholds, a block of the heap freed there stays with that thread's heap, out of reach of
// the trim after the dictation: the program kept tens of megabytes after each long one.
TEST_F(AudioThreadTest, ALongRecordingsPagesAreGivenBackOnceItsSamplesAreFreed) {
  { const platform::LargeLoadHeap load; }
  ASSERT_TRUE(capture_start(*capture, std::nullopt));
  constexpr std::size_t kSeconds = 120;
  // The blocks are delivered from a separate thread so that the buffer grows away from the test's
  // thread, as in real use. 1200 blocks of 4800 samples make 5,760,000 samples, or about 23 MB of
  // floats.
  std::thread([&] {
    const std::vector<std::int16_t> block(4800, 1000);  // 100 ms at 48 kHz
    for (std::size_t i = 0; i < kSeconds * 10; ++i) host->deliver_s16(block);
  }).join();
  const float* grown = nullptr;
  std::size_t grown_bytes = 0;
  {
    std::lock_guard guard(shared->lock);
    ASSERT_EQ(shared->samples.size(), kSeconds * 48000);
    // Kept as a bare address: after the stop it is used to ask about pages and is not read
    // through.
    grown = shared->samples.data();
    grown_bytes = shared->samples.capacity() * sizeof(float);
  }
  // Without this check, a count of zero at the end would prove nothing, as the pages might not
  // have been counted in the first place.
  ASSERT_GT(resident_pages(grown, grown_bytes), 0u);
  const float* taken = nullptr;
  std::size_t taken_bytes = 0;
  {
    // The inner scope frees the returned samples before release_free_memory runs; still held,
    // their pages would rightly count as resident.
    const auto samples = capture_stop(*capture);
    ASSERT_EQ(samples.size(), kSeconds * 16000);
    taken = samples.data();
    taken_bytes = samples.size() * sizeof(float);
  }
  platform::release_free_memory();
  EXPECT_EQ(resident_pages(grown, grown_bytes), 0u) << "the recording as it was grown, " << grown_bytes << " bytes";
  EXPECT_EQ(resident_pages(taken, taken_bytes), 0u) << "the samples at 16 kHz, " << taken_bytes << " bytes";
}

TEST_F(AudioThreadTest, DroppingEverySenderEndsTheThreadAndReleasesTheStream) {
  ASSERT_TRUE(capture_start(*capture, std::nullopt));  // recording: the thread waits with a deadline
  stop_thread();
  // Can be checked straight away because stop_thread has joined the thread, so its last actions
  // are done.
  EXPECT_EQ(host->open_streams(), 0u);
  EXPECT_EQ(host->calls().back(), "release mic");
}

TEST(CaptureStart, ChannelFailuresNameTheChannel) {
  {
    auto [commands, receiver] = make_channel<AudioCommand>();
    { auto gone = std::move(receiver); }
    // A null host is enough, since capture_start fails on the channel before a device is needed.
    AudioCapture capture(std::move(commands), std::make_shared<CaptureBuffer>(), nullptr);
    EXPECT_EQ(capture_start(capture, std::nullopt).error(), "audio thread gone: sending on a closed channel");
  }
  {
    auto [commands, receiver] = make_channel<AudioCommand>();
    // A thread that takes the start and drops it unanswered.
    std::thread careless([r = std::move(receiver)]() mutable { (void)r.recv(); });
    // Discarding the received command destroys the reply sender inside it, so the waiting
    // capture_start sees a closed reply channel and does not hang. The receiver itself must live
    // until the command is taken, or the error would be the one for sending.
    AudioCapture capture(std::move(commands), std::make_shared<CaptureBuffer>(), nullptr);
    EXPECT_EQ(capture_start(capture, std::nullopt).error(), "audio thread reply: receiving on a closed channel");
    careless.join();
    EXPECT_FALSE(capture.shared->recording);
  }
}

// The four commands through the dispatcher, with the real EULA gate and cancel shortcut on fakes.
class CaptureCommandsTest : public AudioThreadTest {
 protected:
  // The base fixture goes first because it creates the capture that is handed to the app here. The
  // fake secret store replaces the real keyring, so the licence gate reads what the test wrote.
  void SetUp() override {
    AudioThreadTest::SetUp();
    secrets = testing::install_fake_secret_store();
    app = std::make_unique<FakeApp>();
    app->manage(capture);
    app->manage(std::make_shared<HotkeyState>(shortcuts));
  }
  // The app was given the shared capture, and with it the command sender. It has to go before the
  // base class joins the audio thread, which would otherwise keep waiting for commands.
  void TearDown() override {
    app.reset();
    AudioThreadTest::TearDown();
  }

  void accept_eula() {
    // The record goes into whichever credential store is installed at this moment, so this must
    // run after SetUp. It carries the current eula_hash(), which the gate is to accept.
    ASSERT_TRUE(secret_set("eula_acceptance", serialize_acceptance_record({eula_hash(), 1700000000, "2.4.0"})));
  }
  // start_capture answers from its licence check's task; the others at once.
  Result<shell::Body> invoke(const char* command, shell::Body payload = shell::Json::object()) {
    return testing::invoke_and_wait(*app, command, std::move(payload), std::chrono::seconds(10));
  }
  bool escape_grabbed() { return shortcuts->handlers.contains(kKeyEscape); }

  std::shared_ptr<testing::FakeSecretStore> secrets;
  std::shared_ptr<testing::FakeShortcutService> shortcuts = std::make_shared<testing::FakeShortcutService>();
  std::unique_ptr<FakeApp> app;
};

// The failure text is evaluated only when the expectation fails, so error() is not called on a
// successful answer. A failed answer is recorded here and then returned as empty, so a caller that
// checks for emptiness cannot pass by accident.
shell::Bytes bytes_of(const Result<shell::Body>& answer) {
  EXPECT_TRUE(answer) << answer.error();
  if (!answer) return {};
  EXPECT_TRUE(std::holds_alternative<shell::Bytes>(*answer));
  return std::get<shell::Bytes>(*answer);
}

TEST_F(CaptureCommandsTest, WithoutEulaNothingReachesTheThread) {
  EXPECT_EQ(invoke("start_capture").error(), "EULA not accepted");
  EXPECT_TRUE(host->calls().empty());
  EXPECT_FALSE(escape_grabbed());
  EXPECT_FALSE(shared->recording);

  accept_eula();
  // Acceptance is stored first, so that the refusal comes from the argument of the wrong type and
  // not from the licence gate. It too must stop before the host is reached.
  EXPECT_NE(invoke("start_capture", shell::Json{{"deviceId", 5}}).error().find("invalid args `deviceId` for command `start_capture`"),
            std::string::npos);
  EXPECT_TRUE(host->calls().empty());
}

// A keyring read that waits until the test lets it go, as one behind an unlock prompt does.
class HeldSecretStore : public platform::SecretStore {
 public:
  explicit HeldSecretStore(std::shared_ptr<testing::FakeSecretStore> inner) : inner_(std::move(inner)) {}
  platform::SecretResult<std::string> read(const std::string& service, const std::string& account) override {
    // Reads wait on a shared future, so several can wait together, and reads made after the
    // release pass at once. Writes and removals are not held up.
    released_.wait();
    return inner_->read(service, account);
  }
  platform::SecretResult<void> write(const std::string& service, const std::string& account, const std::string& value) override {
    return inner_->write(service, account, value);
  }
  platform::SecretResult<void> remove(const std::string& service, const std::string& account) override {
    return inner_->remove(service, account);
  }
  // May be called once for each store, since a promise throws when it is set a second time.
  void release() { release_.set_value(); }

 private:
  std::shared_ptr<testing::FakeSecretStore> inner_;
  std::promise<void> release_;
  // Initialised from release_, which must therefore stay declared above it.
  std::shared_future<void> released_ = release_.get_future().share();
};

TEST_F(CaptureCommandsTest, TheLicenceCheckWaitsOffTheCallersThreadAndAStopMeanwhileEndsTheStart) {
  accept_eula();
  for (const char* end : {"stop_capture", "cancel_capture"}) {
    auto held = std::make_shared<HeldSecretStore>(secrets);
    // A new held store for each round, because a released one no longer blocks.
    set_credential_store(held);
    RecordedCall start(*app, "start_capture");
    ASSERT_TRUE(invoke_dispatch(start.call));  // returns while the keyring read still waits
    EXPECT_FALSE(start.answer->has_value()) << end;
    // The stop or cancel arrives while the start is still waiting for the keyring, so no recording
    // exists yet. It must be remembered all the same and make the start give up when the read
    // returns.
    EXPECT_TRUE(invoke(end)) << end;
    held->release();
    // Waits up to 500 x 10 ms, or five seconds, for the answer of the released start.
    for (int i = 0; i < 500 && !start.answer->has_value(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(start.answer->has_value()) << end;
    // An abandoned start answers null like a successful one, not an error; the empty call log
    // below shows that it did not reach the audio thread.
    EXPECT_EQ(**start.answer, Result<shell::Body>(shell::Json(nullptr))) << end;
    EXPECT_TRUE(host->calls().empty()) << end;
    EXPECT_FALSE(escape_grabbed()) << end;
    std::lock_guard guard(shared->lock);
    EXPECT_FALSE(shared->recording) << end;
  }
  // Puts the plain fake back, so that the held store does not stay installed as the credential
  // store.
  set_credential_store(secrets);
}

TEST_F(CaptureCommandsTest, AKeyringThatCannotBeReadIsReportedAsThatNotAsAMissingAcceptance) {
  accept_eula();
  // Acceptance is on record, but the read fails. The answer must name the locked keyring, since
  // "EULA not accepted" would send the user to the wrong remedy.
  secrets->read_failure = platform::SecretError{platform::SecretFault::locked, "the keyring is locked"};
  EXPECT_EQ(invoke("start_capture").error(), "Your keyring is locked: unlock it, then try again");
  EXPECT_TRUE(host->calls().empty());
}

TEST_F(CaptureCommandsTest, RecordingRoundTripAnswersResampledLittleEndianFloats) {
  accept_eula();
  // A null deviceId is valid and means the default device, unlike the number refused in the
  // licence test.
  ASSERT_EQ(invoke("start_capture", shell::Json{{"deviceId", nullptr}}), Result<shell::Body>(shell::Json(nullptr)));
  EXPECT_TRUE(escape_grabbed());
  {
    std::lock_guard guard(shared->lock);
    EXPECT_TRUE(shared->recording);
    EXPECT_GE(shared->samples.capacity(), 480000u);  // ten seconds at 48 kHz
  }
  host->deliver_s16({0, 0, 0, 16384, 0, 0, -16384, 0, 0});  // 48 kHz: every third is kept

  const shell::Bytes bytes = bytes_of(invoke("stop_capture"));
  EXPECT_FALSE(escape_grabbed());
  // Positions 0, 3 and 6 of the nine samples survive: 0, 16384 and -16384, which convert to 0.0,
  // 0.5 and -0.5.
  EXPECT_EQ(bytes, to_le_bytes(std::vector<float>{0.0f, 0.5f, -0.5f}));
  std::lock_guard guard(shared->lock);
  EXPECT_FALSE(shared->recording);
  EXPECT_TRUE(shared->samples.empty());
}

TEST_F(CaptureCommandsTest, FailedStartLeavesEscapeAndBufferAlone) {
  accept_eula();
  host->listed.default_id.reset();
  {
    std::lock_guard guard(shared->lock);
    // Leftovers from an earlier recording are planted so that the test can see whether a start
    // that fails clears them. It must not: the buffer is reset only once the device has opened.
    shared->samples = {0.25f};
    shared->cap_reached = true;
  }
  EXPECT_EQ(invoke("start_capture").error(), "no default input device");
  EXPECT_FALSE(escape_grabbed());
  std::lock_guard guard(shared->lock);
  EXPECT_FALSE(shared->recording);
  EXPECT_EQ(shared->samples, platform::PagedVector<float>{0.25f});
  EXPECT_TRUE(shared->cap_reached);
}

TEST_F(CaptureCommandsTest, EmptyRecordingWithAnOpenStreamFlagsARebuildOnce) {
  accept_eula();
  ASSERT_TRUE(invoke("start_capture"));
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(bytes_of(invoke("stop_capture")).empty());
  EXPECT_TRUE(bytes_of(invoke("stop_capture")).empty());  // no longer recording: not flagged again
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string line =
      "[quorel_lib::audio][WARN] [audio] empty recording with stream open \u2014 flagging for rebuild on next start";
  ASSERT_NE(out.find(line), std::string::npos) << out;
  EXPECT_EQ(out.find(line, out.find(line) + 1), std::string::npos) << out;
  std::lock_guard guard(shared->lock);
  // The flag stays up after both stops, because it is the next start that acts on it.
  EXPECT_TRUE(shared->rebuild_requested);
}

TEST_F(CaptureCommandsTest, StopOrCancelWithoutARecordingAnswerNothingAndLogNothing) {
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(bytes_of(invoke("stop_capture")).empty());
  EXPECT_EQ(invoke("cancel_capture"), Result<shell::Body>(shell::Json(nullptr)));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  std::lock_guard guard(shared->lock);
  EXPECT_FALSE(shared->rebuild_requested);
}

TEST_F(CaptureCommandsTest, CancelDiscardsTheSamplesAndTheirStorage) {
  accept_eula();
  ASSERT_TRUE(invoke("start_capture"));
  host->deliver_s16({100, 200, 300});
  EXPECT_EQ(invoke("cancel_capture"), Result<shell::Body>(shell::Json(nullptr)));
  EXPECT_FALSE(escape_grabbed());
  {
    std::lock_guard guard(shared->lock);
    EXPECT_FALSE(shared->recording);
    EXPECT_TRUE(shared->samples.empty());
    // Clearing the vector alone would keep its capacity; zero shows that the storage itself was
    // given up.
    EXPECT_EQ(shared->samples.capacity(), 0u);
    EXPECT_FALSE(shared->rebuild_requested);
  }
  host->deliver_s16({100, 200, 300});  // after the end of a recording, blocks are dropped
  EXPECT_TRUE(bytes_of(invoke("stop_capture")).empty());
}

TEST_F(CaptureCommandsTest, DeviceListKeepsOrderMarksTheDefaultAndSkipsNamelessDevices) {
  auto nameless = FakeAudioHost::device("hidden");
  nameless.label.reset();
  // Placed between mic and usb, so that skipping it also tests that the order of the others is
  // kept.
  host->listed.devices.insert(host->listed.devices.begin() + 1, nameless);
  auto listed = invoke("list_audio_devices");
  ASSERT_TRUE(listed);
  // The comparison is on the dumped text, so the order of the members within each object is fixed
  // as well.
  EXPECT_EQ(std::get<shell::Json>(*listed).dump(),
            R"([{"id":"pulse:mic","label":"mic label","isDefault":true},{"id":"pulse:usb","label":"usb label","isDefault":false}])");

  host->listed.default_id.reset();
  EXPECT_EQ(std::get<shell::Json>(*invoke("list_audio_devices")).dump(),
            R"([{"id":"pulse:mic","label":"mic label","isDefault":false},{"id":"pulse:usb","label":"usb label","isDefault":false}])");

  host->list_failure = "Connection refused";
  // A sound server that does not answer gives an empty list and not an error, unlike a start,
  // which reports the failure.
  EXPECT_EQ(std::get<shell::Json>(*invoke("list_audio_devices")).dump(), "[]");
}

TEST(CapNotifier, EmitsANullPayload) {
  FakeApp app;
  // capture_cap_notifier returns a callable bound to the app; calling it at once stands for the
  // audio thread reporting a reached cap.
  capture_cap_notifier(app)();
  ASSERT_EQ(app.events.size(), 1u);
  EXPECT_EQ(app.events[0].first, "capture-cap-reached");
  EXPECT_TRUE(app.events[0].second.is_null());
}

}  // namespace
}  // namespace quorel
