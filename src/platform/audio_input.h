#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

// Microphones and their capture streams, as the sound system offers them. Every call returns within
// a few seconds, from any thread; a stream's callbacks run on a capture thread of its own.
namespace quorel::platform {

// How one sample is laid out in the blocks a stream delivers.
enum class SampleType {
  s16,        // signed 16-bit
  s24,        // signed 24-bit packed into three bytes
  s24_in_32,  // signed 24-bit in the low three bytes of a 32-bit word
  s32,        // signed 32-bit
  u16,        // unsigned 16-bit, 32768 is silence
  f32,        // IEEE 754 single
  f64,        // IEEE 754 double
  unsupported,
};

struct SampleFormat {
  SampleType type = SampleType::unsupported;
  bool big_endian = false;
  std::string name;  // the sound system's own name, for messages ("s16le", "u8")
};

// The device's own capture format: a stream in it is delivered without any conversion.
struct InputConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  SampleFormat format;
};

struct InputDevice {
  std::string id;                    // stable while the device exists (a PulseAudio source name)
  std::optional<std::string> label;  // what the user knows it by; none when the system has no name
  Result<InputConfig> config;        // or why the device has no usable capture format
};

struct InputDevices {
  std::vector<InputDevice> devices;  // capture devices only, in the system's order
  std::optional<std::string> default_id;  // the id of the system's default one, when it is in `devices`
};

enum class StreamErrorKind {
  device_not_available,  // unplugged, removed, or the sound server went away
  stream_invalidated,    // the configuration changed under the stream; it must be built anew
  device_busy,
  route_changed,
  host_unavailable,
  invalid_argument,
  permission_denied,
  realtime_denied,
  resource_limit,
  config_not_supported,
  operation_not_supported,
  overrun,
  backend_specific,
  other,
};

struct StreamError {
  StreamErrorKind kind = StreamErrorKind::other;
  std::string description;
};

// One block of interleaved samples in the stream's format; the bytes are valid only during the call.
using BlockCallback = std::function<void(std::span<const std::uint8_t>)>;
using ErrorCallback = std::function<void(const StreamError&)>;

// Destroying a stream stops the capture, waits for a callback that is running and closes the device.
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual Status play() = 0;   // start or resume delivering blocks
  virtual Status pause() = 0;  // stop delivering blocks; the device stays open
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  // Names the host in device id texts: "<name>:<device id>".
  virtual std::string_view name() const = 0;
  virtual Result<InputDevices> input_devices() = 0;
  // A count that changes whenever a capture device comes or goes or the default one changes, as the
  // sound system reports it; none while it cannot tell, and then only a new list is sure. Read it
  // before a list: a change during the list then shows as a new count afterwards.
  virtual std::optional<std::uint64_t> devices_generation() = 0;
  // A stream in `config`, not yet delivering: play() starts it. A device that disappears or a
  // sound server that goes away is reported through `on_error`, never by moving to another device.
  virtual Result<std::unique_ptr<InputStream>> build_input_stream(const InputDevice& device, const InputConfig& config,
                                                                  BlockCallback on_block, ErrorCallback on_error) = 0;
};

// This platform's sound system: the PulseAudio client API (also served by PipeWire).
std::shared_ptr<AudioHost> system_audio_host();

}  // namespace quorel::platform
