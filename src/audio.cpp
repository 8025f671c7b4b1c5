#include "audio.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <string_view>
#include <system_error>
#include <utility>

#include "log.h"
#include "platform/thread.h"
#include "text.h"

namespace quorel {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kTarget[] = "quorel_lib::audio";
constexpr std::uint32_t kTargetRate = 16000;
// While recording, the thread looks at the cap flag at least this often.
constexpr auto kCapPoll = std::chrono::milliseconds(200);
// Room made when a recording starts, so the callbacks rarely grow the buffer early on.
constexpr std::uint32_t kReservedSeconds = 10;
// Every backend step of a start is bounded by a few seconds; this only guards against a defect in
// the thread itself, so the main thread can never hang on it.
constexpr auto kReplyLimit = std::chrono::seconds(30);

// The scale factors are powers of two, so each product is exact and the conversion is the same
// with or without fused multiply-adds.
float from_i16(std::int16_t x) { return static_cast<float>(x) * 0x1p-15f; }
float from_i24(std::int32_t x) { return static_cast<float>(x) * 0x1p-23f; }
float from_i32(std::int32_t x) { return static_cast<float>(x) * 0x1p-31f; }
float from_u16(std::uint16_t x) { return (static_cast<float>(x) - 32768.0f) * 0x1p-15f; }
float from_f32(float x) { return x; }
float from_f64(double x) { return static_cast<float>(x); }

// Appends one block, `convert(i)` giving its i-th sample as float. The cap is tested once, before
// anything is appended, so a recording may end above the cap by at most one block.
template <class Convert>
void append_block(CaptureBuffer& shared, std::uint16_t channels, std::size_t count, Convert convert) {
  std::lock_guard guard(shared.lock);
  if (!shared.recording) return;
  if (shared.samples.size() >= std::uint64_t{shared.sample_rate} * MAX_CAPTURE_SECS) {
    shared.cap_reached = true;
    return;
  }
  platform::PagedVector<float>& out = shared.samples;
  const std::size_t start = out.size();
  if (channels >= 2) {
    const std::size_t frames = count / channels;
    const float divisor = static_cast<float>(channels);
    out.resize(start + frames);  // grows geometrically, unlike reserve
    float* target = out.data() + start;
    for (std::size_t frame = 0; frame < frames; ++frame) {
      // From negative zero, so a frame of negative zeros stays negative zero.
      float sum = -0.0f;
      for (std::size_t channel = 0; channel < channels; ++channel) sum += convert(frame * channels + channel);
      target[frame] = sum / divisor;
    }
  } else {
    out.resize(start + count);
    float* target = out.data() + start;
    for (std::size_t i = 0; i < count; ++i) target[i] = convert(i);
  }
}

template <class T, class Convert>
void append_typed(CaptureBuffer& shared, std::uint16_t channels, std::span<const T> block, Convert convert) {
  append_block(shared, channels, block.size(), [&](std::size_t i) { return convert(block[i]); });
}

// An unsigned value from `width` bytes in the given byte order.
template <std::size_t width, bool big_endian>
std::uint64_t load(const std::uint8_t* bytes) {
  std::uint64_t value = 0;
  if constexpr (big_endian) {
    for (std::size_t i = 0; i < width; ++i) value = (value << 8) | bytes[i];
  } else {
    for (std::size_t i = width; i-- > 0;) value = (value << 8) | bytes[i];
  }
  return value;
}

// Bit 23 carries the sign of a 24-bit sample.
std::int32_t sign_extend_24(std::uint64_t raw) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(raw) << 8) >> 8;
}

template <std::size_t width, class Convert>
void append_bytes(CaptureBuffer& shared, std::uint16_t channels, std::span<const std::uint8_t> bytes, bool big_endian,
                  Convert convert) {
  const std::uint8_t* data = bytes.data();
  // The byte order is fixed per loop, so the native one compiles to plain loads.
  if (big_endian) {
    append_block(shared, channels, bytes.size() / width,
                 [&](std::size_t i) { return convert(load<width, true>(data + i * width)); });
  } else {
    append_block(shared, channels, bytes.size() / width,
                 [&](std::size_t i) { return convert(load<width, false>(data + i * width)); });
  }
}

// The device of the list that a start names when it is there, else the system's default one; none
// when there is no default either. Neither fallback is reported: the default is what the user gets.
std::optional<platform::InputDevice> resolve_device(std::string_view host_name, platform::InputDevices found,
                                                    const std::optional<std::string>& device_id) {
  if (device_id) {
    const std::size_t colon = device_id->find(':');
    if (colon != std::string::npos && ascii_iequals(std::string_view(*device_id).substr(0, colon), host_name)) {
      const std::string_view wanted = std::string_view(*device_id).substr(colon + 1);
      for (auto& device : found.devices) {
        if (device.id == wanted) return std::move(device);
      }
    }
  }
  if (!found.default_id) return std::nullopt;
  for (auto& device : found.devices) {
    if (device.id == *found.default_id) return std::move(device);
  }
  return std::nullopt;
}

struct OpenStream {
  std::unique_ptr<platform::InputStream> stream;
  std::uint32_t sample_rate = 0;
};

// Opens the device in its own format and starts it; each callback holds its own buffer reference.
Result<OpenStream> open_input_stream(platform::AudioHost& host, const platform::InputDevice& device,
                                     std::shared_ptr<CaptureBuffer> shared) {
  if (!device.config) return fail("default_input_config: " + device.config.error());
  const platform::InputConfig& config = *device.config;
  if (config.format.type == platform::SampleType::unsupported) {
    return fail("unsupported sample format: " + config.format.name);
  }
  platform::BlockCallback on_block = [data = shared, format = config.format,
                                      channels = config.channels](std::span<const std::uint8_t> bytes) {
    on_input_block(*data, format, channels, bytes);
  };
  platform::ErrorCallback on_error = [errors = std::move(shared)](const platform::StreamError& error) {
    on_stream_error(*errors, error);
  };
  auto built = host.build_input_stream(device, config, std::move(on_block), std::move(on_error));
  if (!built) return fail("build_input_stream: " + built.error());
  // A stream that cannot start is released here, on the way out.
  if (auto played = (*built)->play(); !played) return fail("stream.play: " + played.error());
  return OpenStream{std::move(*built), config.sample_rate};
}

// The device choice of the start that last found `stream`'s device, and the host's device count
// then: a start with the same choice while the count stands would find the same device.
struct Resolved {
  bool known = false;  // false: the device must be looked up again
  std::optional<std::string> device_id;
  std::uint64_t generation = 0;
};

// What only the audio thread sees.
struct ThreadState {
  std::unique_ptr<platform::InputStream> stream;
  std::string stream_device_id;     // of `stream`; meaningless without one
  Resolved resolved;                // of `stream`
  bool cap_notified = false;

  // Releasing waits for a running callback, which may wait for the buffer lock: never call it
  // with that lock held.
  void release() {
    stream.reset();
    stream_device_id.clear();
    resolved = {};
  }
};

void set_sample_rate(CaptureBuffer& shared, std::uint32_t rate) {
  std::lock_guard guard(shared.lock);
  shared.sample_rate = rate;
}

// A failed resume surfaces as an empty recording, which then asks for a rebuild.
StartReply resume(ThreadState& state, CaptureBuffer& shared) {
  (void)state.stream->play();
  std::lock_guard guard(shared.lock);
  return shared.sample_rate;
}

StartReply serve_start(ThreadState& state, const std::shared_ptr<CaptureBuffer>& shared, platform::AudioHost& host,
                       const std::optional<std::string>& device_id) {
  // Listing the devices takes a round of the sound server, many times the resume itself: a start
  // with the choice of the last one, while no device has come, gone or become the default, resumes.
  const std::optional<std::uint64_t> generation = host.devices_generation();
  if (!generation) state.resolved = {};  // changes may go unreported: what was found then is stale
  const auto remember = [&] {
    if (generation) state.resolved = Resolved{true, device_id, *generation};
  };
  if (state.stream && state.resolved.known && generation && state.resolved.generation == *generation &&
      state.resolved.device_id == device_id) {
    return resume(state, *shared);
  }
  auto found = host.input_devices();
  if (!found) {
    log::warn(kTarget, "[audio] the sound server did not answer: {}", found.error());
    state.release();
    set_sample_rate(*shared, 0);
    return fail("the sound server did not answer");
  }
  auto device = resolve_device(host.name(), std::move(*found), device_id);
  if (!device) {
    log::warn(kTarget, "[audio] start failed: no default input device (the sound server lists no microphone)");
    state.release();
    set_sample_rate(*shared, 0);
    return fail("no default input device");
  }
  const std::string id = std::string(host.name()) + ":" + device->id;
  if (state.stream && state.stream_device_id == id) {
    remember();
    return resume(state, *shared);
  }
  state.release();
  auto opened = open_input_stream(host, *device, shared);
  if (!opened) {
    log::warn(kTarget, "[audio] start failed: {}", opened.error());
    set_sample_rate(*shared, 0);
    return fail(opened.error());
  }
  state.stream = std::move(opened->stream);
  state.stream_device_id = id;
  remember();
  set_sample_rate(*shared, opened->sample_rate);
  return opened->sample_rate;
}

void handle_start(ThreadState& state, const std::shared_ptr<CaptureBuffer>& shared, platform::AudioHost& host,
                  AudioCommand::Start& start) {
  bool rebuild = false;
  {
    std::lock_guard guard(shared->lock);
    rebuild = std::exchange(shared->rebuild_requested, false);
  }
  if (rebuild) {
    log::info(kTarget, "[audio] rebuilding stream (rebuild flag was set)");
    state.release();
  }
  StartReply answer = fail("no answer");
  try {
    answer = serve_start(state, shared, host, start.device_id);
  } catch (const std::exception& error) {
    answer = fail(error.what());
  }
  // The requester may have stopped waiting; then the answer is dropped.
  (void)start.reply.send(std::move(answer));
}

}  // namespace

CapNotifier capture_cap_notifier(shell::App& app) {
  return [&app] {
    try {
      app.emit("capture-cap-reached", shell::Json(nullptr));
    } catch (...) {  // an event that cannot be delivered is of no consequence
    }
  };
}

void audio_thread_loop(Receiver<AudioCommand> commands, std::shared_ptr<CaptureBuffer> shared,
                       const CapNotifier& on_cap_reached, std::shared_ptr<platform::AudioHost> host) {
  ThreadState state;
  for (;;) {
    bool recording = false;
    bool notify = false;
    {
      std::lock_guard guard(shared->lock);
      recording = shared->recording;
      if (!recording) {
        state.cap_notified = false;
      } else if (!state.cap_notified) {
        state.cap_notified = shared->cap_reached;
        notify = shared->cap_reached;
      }
    }
    if (notify && on_cap_reached) on_cap_reached();

    // Idle, only a message can start a recording, so no timer runs; recording, the cap is looked at
    // every 200 ms.
    auto next = recording ? commands.recv_until(Clock::now() + kCapPoll) : commands.recv();
    if (!next) {
      if (next.error() == RecvFault::timeout) continue;
      break;
    }
    try {
      if (auto* start = std::get_if<AudioCommand::Start>(&next->message)) {
        handle_start(state, shared, *host, *start);
      } else if (std::holds_alternative<AudioCommand::Stop>(next->message)) {
        // A failed pause leaves the stream as it is; the callbacks drop blocks outside a recording.
        if (state.stream) (void)state.stream->pause();
      }
    } catch (const std::exception& error) {  // the thread must outlive any one message
      log::error(kTarget, "[audio] command failed: {}", error.what());
    }
  }
  state.release();
}

Result<std::thread> spawn_audio_thread(Receiver<AudioCommand> commands, std::shared_ptr<CaptureBuffer> shared,
                                       CapNotifier on_cap_reached, std::shared_ptr<platform::AudioHost> host) {
  try {
    return std::thread([commands = std::move(commands), shared = std::move(shared), notify = std::move(on_cap_reached),
                        host = std::move(host)]() mutable {
      platform::name_this_thread("quorel-audio");
      audio_thread_loop(std::move(commands), std::move(shared), notify, std::move(host));
    });
  } catch (const std::system_error& error) {
    return fail(error.what());
  }
}

void on_input_samples_i16(CaptureBuffer& shared, std::uint16_t channels, std::span<const std::int16_t> block) {
  append_typed(shared, channels, block, from_i16);
}
void on_input_samples_i24(CaptureBuffer& shared, std::uint16_t channels, std::span<const std::int32_t> block) {
  append_typed(shared, channels, block, from_i24);
}
void on_input_samples_i32(CaptureBuffer& shared, std::uint16_t channels, std::span<const std::int32_t> block) {
  append_typed(shared, channels, block, from_i32);
}
void on_input_samples_u16(CaptureBuffer& shared, std::uint16_t channels, std::span<const std::uint16_t> block) {
  append_typed(shared, channels, block, from_u16);
}
void on_input_samples_f32(CaptureBuffer& shared, std::uint16_t channels, std::span<const float> block) {
  append_typed(shared, channels, block, from_f32);
}
void on_input_samples_f64(CaptureBuffer& shared, std::uint16_t channels, std::span<const double> block) {
  append_typed(shared, channels, block, from_f64);
}

void on_input_block(CaptureBuffer& shared, const platform::SampleFormat& format, std::uint16_t channels,
                    std::span<const std::uint8_t> bytes) {
  using platform::SampleType;
  const bool be = format.big_endian;
  switch (format.type) {
    case SampleType::s16:
      return append_bytes<2>(shared, channels, bytes, be, [](std::uint64_t raw) {
        return from_i16(static_cast<std::int16_t>(static_cast<std::uint16_t>(raw)));
      });
    case SampleType::s24:
      return append_bytes<3>(shared, channels, bytes, be, [](std::uint64_t raw) { return from_i24(sign_extend_24(raw)); });
    case SampleType::s24_in_32:
      return append_bytes<4>(shared, channels, bytes, be, [](std::uint64_t raw) { return from_i24(sign_extend_24(raw)); });
    case SampleType::s32:
      return append_bytes<4>(shared, channels, bytes, be, [](std::uint64_t raw) {
        return from_i32(static_cast<std::int32_t>(static_cast<std::uint32_t>(raw)));
      });
    case SampleType::u16:
      return append_bytes<2>(shared, channels, bytes, be,
                             [](std::uint64_t raw) { return from_u16(static_cast<std::uint16_t>(raw)); });
    case SampleType::f32:
      return append_bytes<4>(shared, channels, bytes, be, [](std::uint64_t raw) {
        return from_f32(std::bit_cast<float>(static_cast<std::uint32_t>(raw)));
      });
    case SampleType::f64:
      return append_bytes<8>(shared, channels, bytes, be,
                             [](std::uint64_t raw) { return from_f64(std::bit_cast<double>(raw)); });
    case SampleType::unsupported:
      return;
  }
}

void on_stream_error(CaptureBuffer& shared, const platform::StreamError& error) {
  using platform::StreamErrorKind;
  if (error.kind != StreamErrorKind::device_not_available && error.kind != StreamErrorKind::stream_invalidated) return;
  log::warn(kTarget, "[audio] stream lost, rebuilding on next start: {}", error.description);
  std::lock_guard guard(shared.lock);
  shared.rebuild_requested = true;
}

// Each interpolation step must round on its own, so that every build answers the same bits; a fused
// multiply-add would round once, and compilers fuse where the target has one unless told not to.
#if defined(__clang__)
#define STEPWISE_ROUNDING
#elif defined(__GNUC__)
#define STEPWISE_ROUNDING __attribute__((optimize("fp-contract=off")))
#else
#define STEPWISE_ROUNDING
#endif

STEPWISE_ROUNDING platform::PagedVector<float> resample_to_16k(std::span<const float> samples, std::uint32_t rate) {
#if defined(__clang__)
#pragma clang fp contract(off)
#endif
  const std::size_t n = samples.size();
  if (rate == 0 || n == 0) return {};
  if (rate == kTargetRate) return {samples.begin(), samples.end()};
  const double ratio = static_cast<double>(rate) / 16000.0;
  const double count = std::floor(static_cast<double>(n) / ratio);
  const std::size_t m = count > 0 ? static_cast<std::size_t>(count) : 0;
  platform::PagedVector<float> out(m);
  for (std::size_t i = 0; i < m; ++i) {
    const double pos = static_cast<double>(i) * ratio;
    const std::size_t j = std::min(static_cast<std::size_t>(pos), n - 1);
    const float a = samples[j];
    const float b = j + 1 < n ? samples[j + 1] : a;
    const float frac = static_cast<float>(pos - static_cast<double>(j));
    const float difference = b - a;
    const float product = difference * frac;
    out[i] = product + a;
  }
  return out;
}

std::vector<std::uint8_t> to_le_bytes(std::span<const float> samples) {
  std::vector<std::uint8_t> out(samples.size() * sizeof(float));
  if constexpr (std::endian::native == std::endian::little) {
    if (!samples.empty()) std::memcpy(out.data(), samples.data(), out.size());
  } else {
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const auto bits = std::bit_cast<std::uint32_t>(samples[i]);
      for (std::size_t k = 0; k < 4; ++k) out[i * 4 + k] = static_cast<std::uint8_t>(bits >> (8 * k));
    }
  }
  return out;
}

Result<std::uint32_t> capture_start(AudioCapture& capture, std::optional<std::string> device_id) {
  auto [reply, answer] = make_channel<StartReply>();
  if (auto sent = capture.commands.send(AudioCommand{AudioCommand::Start{std::move(reply), std::move(device_id)}}); !sent) {
    return fail("audio thread gone: " + sent.error());
  }
  auto got = answer.recv_until(Clock::now() + kReplyLimit);
  if (!got) return fail("audio thread reply: " + describe(got.error()));
  if (!*got) return fail(got->error());

  CaptureBuffer& shared = *capture.shared;
  {
    std::lock_guard guard(shared.lock);
    shared.samples.clear();
    // The rate the thread has just stored, which is the one the callbacks append at.
    const std::size_t room = std::size_t{shared.sample_rate} * kReservedSeconds;
    if (shared.samples.capacity() < room) shared.samples.reserve(room);
    shared.recording = true;
    shared.cap_reached = false;
  }
  (void)capture.commands.send(AudioCommand{AudioCommand::Wake{}});
  return **got;
}

platform::PagedVector<float> capture_stop(AudioCapture& capture) {
  CaptureBuffer& shared = *capture.shared;
  platform::PagedVector<float> taken;
  std::uint32_t rate = 0;
  bool flagged = false;
  {
    std::lock_guard guard(shared.lock);
    const bool was_recording = std::exchange(shared.recording, false);
    taken = std::exchange(shared.samples, {});
    // A resumed stream that delivers nothing has died quietly; open the device anew next time.
    if (was_recording && taken.empty() && shared.sample_rate != 0) {
      shared.rebuild_requested = true;
      flagged = true;
    }
    rate = shared.sample_rate;
  }
  if (flagged) log::warn(kTarget, "[audio] empty recording with stream open \u2014 flagging for rebuild on next start");
  (void)capture.commands.send(AudioCommand{AudioCommand::Stop{}});
  if (rate == kTargetRate) return taken;  // what resampling would copy
  return resample_to_16k(taken, rate);
}

void capture_cancel(AudioCapture& capture) {
  CaptureBuffer& shared = *capture.shared;
  platform::PagedVector<float> discarded;  // its storage is released after the lock
  {
    std::lock_guard guard(shared.lock);
    shared.recording = false;
    discarded.swap(shared.samples);
  }
  (void)capture.commands.send(AudioCommand{AudioCommand::Stop{}});
}

std::vector<AudioDevice> list_audio_devices(platform::AudioHost& host) {
  auto found = host.input_devices();
  if (!found) return {};
  const std::string prefix = std::string(host.name()) + ":";
  std::vector<AudioDevice> devices;
  for (const auto& device : found->devices) {
    if (!device.label) continue;  // nothing to show the user
    devices.push_back({prefix + device.id, *device.label, found->default_id && *found->default_id == device.id});
  }
  return devices;
}

shell::Json audio_devices_json(const std::vector<AudioDevice>& devices) {
  shell::Json out = shell::Json::array();
  for (const auto& device : devices) {
    shell::Json entry;
    entry["id"] = device.id;
    entry["label"] = device.label;
    entry["isDefault"] = device.is_default;
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace quorel
