#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "channel.h"
#include "platform/audio_input.h"
#include "platform/memory.h"
#include "result.h"
#include "shell/app.h"

// Capture of the microphone. One thread, "quorel-audio", opens, resumes, pauses and rebuilds the
// input stream; the stream's callbacks append mono float samples to the shared CaptureBuffer; the
// capture commands empty the buffer when a recording starts and take it when it stops. The stream is
// opened by the first recording and then only paused between recordings.
namespace quorel {

// The longest recording, in seconds; later blocks are not kept.
inline constexpr std::uint32_t MAX_CAPTURE_SECS = 390;

// Shared by the audio thread, the stream's callbacks and the capture commands; every field is read
// and written under `lock` only.
struct CaptureBuffer {
  std::mutex lock;
  // Mono, at sample_rate, nominally -1..1; in pages of its own, as it grows on the stream's thread.
  platform::PagedVector<float> samples;
  std::uint32_t sample_rate = 0;  // of the open stream; 0 while none is open
  bool recording = false;
  bool rebuild_requested = false;  // open the stream anew at the next start
  bool cap_reached = false;
};

// What the audio thread answers to a start: the stream's sample rate or an error text.
using StartReply = Result<std::uint32_t>;

struct AudioCommand {
  // Open or resume the stream for the device, then answer on `reply`.
  struct Start {
    Sender<StartReply> reply;
    std::optional<std::string> device_id;
  };
  // Pause the stream; it stays open for the next recording.
  struct Stop {};
  // Makes the idle thread read `recording` again.
  struct Wake {};

  std::variant<Start, Stop, Wake> message;
};

// The managed state through which the capture commands reach the audio thread.
struct AudioCapture {
  AudioCapture(Sender<AudioCommand> commands, std::shared_ptr<CaptureBuffer> shared,
               std::shared_ptr<platform::AudioHost> host)
      : shared(std::move(shared)), commands(std::move(commands)), host(std::move(host)) {}

  std::shared_ptr<CaptureBuffer> shared;
  Sender<AudioCommand> commands;
  std::shared_ptr<platform::AudioHost> host;  // for the device list
  // Stops and cancels so far: a start that waited for the licence check and finds this moved on
  // was overtaken by the user and records nothing.
  std::atomic<std::uint64_t> ends = 0;
};

// Called by the audio thread, without any lock held, once per recording that reaches the cap.
using CapNotifier = std::function<void()>;

// Emits "capture-cap-reached" with a null payload to every window.
CapNotifier capture_cap_notifier(shell::App& app);

// The body of the audio thread: serves commands until every sender is gone, then releases the stream.
void audio_thread_loop(Receiver<AudioCommand> commands, std::shared_ptr<CaptureBuffer> shared,
                       const CapNotifier& on_cap_reached, std::shared_ptr<platform::AudioHost> host);

// Starts audio_thread_loop on a thread named "quorel-audio"; fails with the system's text.
Result<std::thread> spawn_audio_thread(Receiver<AudioCommand> commands, std::shared_ptr<CaptureBuffer> shared,
                                       CapNotifier on_cap_reached, std::shared_ptr<platform::AudioHost> host);

// The stream's data callbacks, one per sample representation: convert to 32-bit float, average
// whole frames of several channels, append while recording and below the cap. A partial last frame
// is dropped.
void on_input_samples_i16(CaptureBuffer& shared, std::uint16_t channels, std::span<const std::int16_t> block);
void on_input_samples_i24(CaptureBuffer& shared, std::uint16_t channels, std::span<const std::int32_t> block);
void on_input_samples_i32(CaptureBuffer& shared, std::uint16_t channels, std::span<const std::int32_t> block);
void on_input_samples_u16(CaptureBuffer& shared, std::uint16_t channels, std::span<const std::uint16_t> block);
void on_input_samples_f32(CaptureBuffer& shared, std::uint16_t channels, std::span<const float> block);
void on_input_samples_f64(CaptureBuffer& shared, std::uint16_t channels, std::span<const double> block);

// The same for a block as the sound system delivers it: bytes of `format`, byte order included.
// Trailing bytes that make no whole sample are ignored.
void on_input_block(CaptureBuffer& shared, const platform::SampleFormat& format, std::uint16_t channels,
                    std::span<const std::uint8_t> bytes);

// The stream's error callback: a lost device or an invalidated stream asks for a rebuild at the next
// start (and logs why); every other error is ignored.
void on_stream_error(CaptureBuffer& shared, const platform::StreamError& error);

// Linear interpolation to 16,000 Hz without filtering; empty for rate 0.
platform::PagedVector<float> resample_to_16k(std::span<const float> samples, std::uint32_t rate);

// 4 bytes per sample, least significant first.
std::vector<std::uint8_t> to_le_bytes(std::span<const float> samples);

// The steps of the capture commands that touch the buffer and the thread.
// Sends Start and waits for the answer; on a rate, starts a fresh recording and wakes the thread.
Result<std::uint32_t> capture_start(AudioCapture& capture, std::optional<std::string> device_id);
// Ends the recording and answers its samples at 16,000 Hz.
platform::PagedVector<float> capture_stop(AudioCapture& capture);
// Ends the recording and throws its samples away.
void capture_cancel(AudioCapture& capture);

struct AudioDevice {
  std::string id;  // "<host>:<device id>", what start_capture takes back
  std::string label;
  bool is_default = false;
};

// The capture devices, in the system's order; empty when they cannot be enumerated.
std::vector<AudioDevice> list_audio_devices(platform::AudioHost& host);

// [{"id", "label", "isDefault"}, ...]
shell::Json audio_devices_json(const std::vector<AudioDevice>& devices);

}  // namespace quorel
