// The audio host on the PulseAudio client API; PipeWire's pulse server answers it the same way.
// Each stream has a connection and a threaded main loop of its own, whose thread runs the stream's
// callbacks; device queries use a short-lived connection. Waits for the server are bounded: a
// server that stops answering gives "timed out", and what was set up for the request is torn down
// before the caller hears of it.
#include <pulse/pulseaudio.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/audio_input.h"
#include "platform/shared_library.h"

namespace quorel::platform {
namespace {

using Clock = std::chrono::steady_clock;

// One request to the server (connect, query, start, pause) gets this long.
constexpr auto kRequestLimit = std::chrono::seconds(3);
// Blocks arrive this often. Left to the server, a record stream gets about two seconds per block,
// and the end of every recording would still sit in the server when it stops.
constexpr pa_usec_t kBlockUsec = 20 * PA_USEC_PER_MSEC;

// By its soname, from the system's library path, as the linker would have found it.
constexpr const char* kPulseLibrary = "libpulse.so.0";

// libpulse is loaded by the first connection rather than with the program: it and the libraries it
// needs in turn (its common part, D-Bus, libsndfile and the codecs behind it) would otherwise be
// loaded and bound before main, on the way to the first window.
struct PulseApi {
  decltype(&::pa_channel_map_init_extend) channel_map_init_extend;
  decltype(&::pa_context_connect) context_connect;
  decltype(&::pa_context_disconnect) context_disconnect;
  decltype(&::pa_context_errno) context_errno;
  decltype(&::pa_context_get_server_info) context_get_server_info;
  decltype(&::pa_context_get_source_info_list) context_get_source_info_list;
  decltype(&::pa_context_get_state) context_get_state;
  decltype(&::pa_context_new) context_new;
  decltype(&::pa_context_set_state_callback) context_set_state_callback;
  decltype(&::pa_context_set_subscribe_callback) context_set_subscribe_callback;
  decltype(&::pa_context_subscribe) context_subscribe;
  decltype(&::pa_context_unref) context_unref;
  decltype(&::pa_operation_cancel) operation_cancel;
  decltype(&::pa_operation_get_state) operation_get_state;
  decltype(&::pa_operation_unref) operation_unref;
  decltype(&::pa_sample_format_to_string) sample_format_to_string;
  decltype(&::pa_sample_spec_valid) sample_spec_valid;
  decltype(&::pa_stream_connect_record) stream_connect_record;
  decltype(&::pa_stream_cork) stream_cork;
  decltype(&::pa_stream_disconnect) stream_disconnect;
  decltype(&::pa_stream_drop) stream_drop;
  decltype(&::pa_stream_flush) stream_flush;
  decltype(&::pa_stream_get_context) stream_get_context;
  decltype(&::pa_stream_get_state) stream_get_state;
  decltype(&::pa_stream_new) stream_new;
  decltype(&::pa_stream_peek) stream_peek;
  decltype(&::pa_stream_set_overflow_callback) stream_set_overflow_callback;
  decltype(&::pa_stream_set_read_callback) stream_set_read_callback;
  decltype(&::pa_stream_set_state_callback) stream_set_state_callback;
  decltype(&::pa_stream_unref) stream_unref;
  decltype(&::pa_strerror) strerror;
  decltype(&::pa_threaded_mainloop_free) threaded_mainloop_free;
  decltype(&::pa_threaded_mainloop_get_api) threaded_mainloop_get_api;
  decltype(&::pa_threaded_mainloop_lock) threaded_mainloop_lock;
  decltype(&::pa_threaded_mainloop_new) threaded_mainloop_new;
  decltype(&::pa_threaded_mainloop_set_name) threaded_mainloop_set_name;
  decltype(&::pa_threaded_mainloop_start) threaded_mainloop_start;
  decltype(&::pa_threaded_mainloop_stop) threaded_mainloop_stop;
  decltype(&::pa_threaded_mainloop_unlock) threaded_mainloop_unlock;
  decltype(&::pa_usec_to_bytes) usec_to_bytes;
};

Status load_pulse(PulseApi& api) {
  auto library = SharedLibrary::open(kPulseLibrary);
  if (!library) return fail("the PulseAudio client library cannot be loaded: " + library.error());
  for (Status bound : {library->bind("pa_channel_map_init_extend", api.channel_map_init_extend),
                       library->bind("pa_context_connect", api.context_connect),
                       library->bind("pa_context_disconnect", api.context_disconnect),
                       library->bind("pa_context_errno", api.context_errno),
                       library->bind("pa_context_get_server_info", api.context_get_server_info),
                       library->bind("pa_context_get_source_info_list", api.context_get_source_info_list),
                       library->bind("pa_context_get_state", api.context_get_state),
                       library->bind("pa_context_new", api.context_new),
                       library->bind("pa_context_set_state_callback", api.context_set_state_callback),
                       library->bind("pa_context_set_subscribe_callback", api.context_set_subscribe_callback),
                       library->bind("pa_context_subscribe", api.context_subscribe),
                       library->bind("pa_context_unref", api.context_unref),
                       library->bind("pa_operation_cancel", api.operation_cancel),
                       library->bind("pa_operation_get_state", api.operation_get_state),
                       library->bind("pa_operation_unref", api.operation_unref),
                       library->bind("pa_sample_format_to_string", api.sample_format_to_string),
                       library->bind("pa_sample_spec_valid", api.sample_spec_valid),
                       library->bind("pa_stream_connect_record", api.stream_connect_record),
                       library->bind("pa_stream_cork", api.stream_cork),
                       library->bind("pa_stream_disconnect", api.stream_disconnect),
                       library->bind("pa_stream_drop", api.stream_drop),
                       library->bind("pa_stream_flush", api.stream_flush),
                       library->bind("pa_stream_get_context", api.stream_get_context),
                       library->bind("pa_stream_get_state", api.stream_get_state),
                       library->bind("pa_stream_new", api.stream_new),
                       library->bind("pa_stream_peek", api.stream_peek),
                       library->bind("pa_stream_set_overflow_callback", api.stream_set_overflow_callback),
                       library->bind("pa_stream_set_read_callback", api.stream_set_read_callback),
                       library->bind("pa_stream_set_state_callback", api.stream_set_state_callback),
                       library->bind("pa_stream_unref", api.stream_unref),
                       library->bind("pa_strerror", api.strerror),
                       library->bind("pa_threaded_mainloop_free", api.threaded_mainloop_free),
                       library->bind("pa_threaded_mainloop_get_api", api.threaded_mainloop_get_api),
                       library->bind("pa_threaded_mainloop_lock", api.threaded_mainloop_lock),
                       library->bind("pa_threaded_mainloop_new", api.threaded_mainloop_new),
                       library->bind("pa_threaded_mainloop_set_name", api.threaded_mainloop_set_name),
                       library->bind("pa_threaded_mainloop_start", api.threaded_mainloop_start),
                       library->bind("pa_threaded_mainloop_stop", api.threaded_mainloop_stop),
                       library->bind("pa_threaded_mainloop_unlock", api.threaded_mainloop_unlock),
                       library->bind("pa_usec_to_bytes", api.usec_to_bytes)}) {
    if (!bound) return fail("the PulseAudio client library cannot be used: " + bound.error());
  }
  // Its main loop threads and the server connections outlive any one caller.
  library->keep();
  return {};
}

// Loads the library once for the process; every pulse() call comes after one of these succeeded.
Status pulse_loaded() {
  if (auto loaded = load_once(load_pulse); !loaded) return fail(loaded.error());
  return {};
}

const PulseApi& pulse() { return **load_once(load_pulse); }

constexpr char kClientName[] = "Quorel";
constexpr char kTimedOut[] = "timed out";

// The main loop's lock, held for a scope. Callbacks run with it held, so whatever they write is
// read under it.
class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pulse().threaded_mainloop_lock(loop_); }
  ~LoopLock() { pulse().threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// Raised by the loop thread whenever something a waiter may be waiting for has happened; the
// waiter then looks again. Waiting does not hold the loop lock, so callbacks go on running.
class Signal {
 public:
  void raise() {
    {
      std::lock_guard guard(lock_);
      raised_ = true;
    }
    wake_.notify_all();
  }
  // False when the deadline passed without a raise.
  bool wait_until(Clock::time_point deadline) {
    std::unique_lock held(lock_);
    if (!wake_.wait_until(held, deadline, [&] { return raised_; })) return false;
    raised_ = false;
    return true;
  }

 private:
  std::mutex lock_;
  std::condition_variable wake_;
  bool raised_ = false;
};

std::string context_error(pa_context* context) { return pulse().strerror(pulse().context_errno(context)); }

// A main loop running on its own thread and a context connected to the server through it.
class Connection {
 public:
  static Result<std::unique_ptr<Connection>> open(Clock::time_point deadline) {
    if (auto loaded = pulse_loaded(); !loaded) return fail(loaded.error());
    std::unique_ptr<Connection> self(new Connection());
    self->loop_ = pulse().threaded_mainloop_new();
    if (self->loop_ == nullptr) return fail("cannot create a main loop");
    self->context_ = pulse().context_new(pulse().threaded_mainloop_get_api(self->loop_), kClientName);
    if (self->context_ == nullptr) return fail("cannot create a context");
    pulse().context_set_state_callback(
        self->context_, [](pa_context*, void* signal) { static_cast<Signal*>(signal)->raise(); }, &self->changed_);
    // Never spawn a server: one started on the side would hold the device after we are gone.
    if (pulse().context_connect(self->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return fail(context_error(self->context_));
    }
    pulse().threaded_mainloop_set_name(self->loop_, "quorel-pulse");
    if (pulse().threaded_mainloop_start(self->loop_) < 0) return fail("cannot start the main loop thread");
    self->running_ = true;
    for (;;) {
      {
        LoopLock held(self->loop_);
        const pa_context_state_t state = pulse().context_get_state(self->context_);
        if (state == PA_CONTEXT_READY) return self;
        if (!PA_CONTEXT_IS_GOOD(state)) return fail(context_error(self->context_));
      }
      if (!self->changed_.wait_until(deadline)) return fail(kTimedOut);
    }
  }

  ~Connection() {
    if (context_ != nullptr) {
      LoopLock held(loop_);
      pulse().context_set_state_callback(context_, nullptr, nullptr);
      pulse().context_disconnect(context_);
      pulse().context_unref(context_);
    }
    if (loop_ != nullptr) {
      if (running_) pulse().threaded_mainloop_stop(loop_);  // joins the loop thread; needs the lock free
      pulse().threaded_mainloop_free(loop_);
    }
  }

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }
  Signal& changed() { return changed_; }

  // Starts a request with `begin` (under the loop lock) and waits until `done()` holds, the
  // connection fails or the deadline passes; a request still pending then is cancelled, so its
  // callback never runs after this returns.
  template <class Begin, class Done>
  Status await(Clock::time_point deadline, Begin begin, Done done) {
    pa_operation* operation = nullptr;
    {
      LoopLock held(loop_);
      operation = begin();
      if (operation == nullptr) return fail(context_error(context_));
    }
    for (;;) {
      {
        LoopLock held(loop_);
        const bool finished = done();
        const bool broken = !PA_CONTEXT_IS_GOOD(pulse().context_get_state(context_)) ||
                            pulse().operation_get_state(operation) == PA_OPERATION_CANCELLED;
        const bool expired = !finished && !broken && Clock::now() >= deadline;
        if (finished || broken || expired) {
          if (!finished) pulse().operation_cancel(operation);
          pulse().operation_unref(operation);
          if (finished) return {};
          return fail(broken ? context_error(context_) : kTimedOut);
        }
      }
      changed_.wait_until(deadline);
    }
  }

 private:
  Connection() = default;

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool running_ = false;
  Signal changed_;
};

// The sound system's format as ours; formats a microphone stream cannot be read in are named only.
SampleFormat sample_format(pa_sample_format_t format) {
  const char* name = pulse().sample_format_to_string(format);
  SampleFormat out{SampleType::unsupported, false, name != nullptr ? name : "invalid"};
  switch (format) {
    case PA_SAMPLE_S16LE: out.type = SampleType::s16; break;
    case PA_SAMPLE_S16BE: out.type = SampleType::s16; out.big_endian = true; break;
    case PA_SAMPLE_S24LE: out.type = SampleType::s24; break;
    case PA_SAMPLE_S24BE: out.type = SampleType::s24; out.big_endian = true; break;
    case PA_SAMPLE_S24_32LE: out.type = SampleType::s24_in_32; break;
    case PA_SAMPLE_S24_32BE: out.type = SampleType::s24_in_32; out.big_endian = true; break;
    case PA_SAMPLE_S32LE: out.type = SampleType::s32; break;
    case PA_SAMPLE_S32BE: out.type = SampleType::s32; out.big_endian = true; break;
    case PA_SAMPLE_FLOAT32LE: out.type = SampleType::f32; break;
    case PA_SAMPLE_FLOAT32BE: out.type = SampleType::f32; out.big_endian = true; break;
    default: break;  // u8, A-law, mu-law
  }
  return out;
}

Result<pa_sample_format_t> pulse_format(const SampleFormat& format) {
  const bool be = format.big_endian;
  switch (format.type) {
    case SampleType::s16: return be ? PA_SAMPLE_S16BE : PA_SAMPLE_S16LE;
    case SampleType::s24: return be ? PA_SAMPLE_S24BE : PA_SAMPLE_S24LE;
    case SampleType::s24_in_32: return be ? PA_SAMPLE_S24_32BE : PA_SAMPLE_S24_32LE;
    case SampleType::s32: return be ? PA_SAMPLE_S32BE : PA_SAMPLE_S32LE;
    case SampleType::f32: return be ? PA_SAMPLE_FLOAT32BE : PA_SAMPLE_FLOAT32LE;
    default: return fail("PulseAudio cannot deliver " + format.name);
  }
}

Result<InputConfig> input_config(const pa_sample_spec& spec) {
  if (!pulse().sample_spec_valid(&spec)) return fail("invalid sample specification");
  return InputConfig{spec.channels, spec.rate, sample_format(spec.format)};
}

// What a device query gathers; written by callbacks under the loop lock.
struct Gathered {
  Signal* changed = nullptr;
  bool have_server = false;
  std::optional<std::string> default_source;
  bool listed = false;
  bool list_failed = false;
  std::vector<InputDevice> devices;
};

void on_server_info(pa_context*, const pa_server_info* info, void* data) {
  auto* gathered = static_cast<Gathered*>(data);
  if (info != nullptr && info->default_source_name != nullptr) gathered->default_source = info->default_source_name;
  gathered->have_server = true;
  gathered->changed->raise();
}

void gather_source(Gathered& gathered, const pa_source_info* info, int eol);

void on_source_info(pa_context*, const pa_source_info* info, int eol, void* data) {
  auto* gathered = static_cast<Gathered*>(data);
  try {
    gather_source(*gathered, info, eol);
  } catch (const std::exception&) {  // no exception may unwind into the loop; the device is left out
  }
}

void gather_source(Gathered& gathered, const pa_source_info* info, int eol) {
  if (eol != 0) {
    gathered.list_failed = eol < 0;
    gathered.listed = true;
    gathered.changed->raise();
    return;
  }
  // A monitor records what a sink plays, not a microphone.
  if (info == nullptr || info->monitor_of_sink != PA_INVALID_INDEX || info->name == nullptr) return;
  InputDevice device{info->name, std::nullopt, input_config(info->sample_spec)};
  if (info->description != nullptr) device.label = info->description;
  gathered.devices.push_back(std::move(device));
}

// Callbacks of a stream; the loop thread reaches them through userdata, so they live until the
// loop has stopped.
struct StreamHooks {
  BlockCallback on_block;
  ErrorCallback on_error;
  Signal* changed = nullptr;
  bool ready = false;  // errors before READY are the build's failure, not the stream's
};

void report(StreamHooks& hooks, StreamError error) {
  try {
    hooks.on_error(error);
  } catch (const std::exception&) {
  }
}

void on_stream_state(pa_stream* stream, void* data) {
  auto& hooks = *static_cast<StreamHooks*>(data);
  hooks.changed->raise();
  const pa_stream_state_t state = pulse().stream_get_state(stream);
  if (state == PA_STREAM_READY) hooks.ready = true;
  if (state != PA_STREAM_FAILED || !hooks.ready) return;
  pa_context* context = pulse().stream_get_context(stream);
  // With PA_STREAM_DONT_MOVE a removed source kills its streams instead of moving them elsewhere.
  const bool server_gone = !PA_CONTEXT_IS_GOOD(pulse().context_get_state(context));
  report(hooks, {server_gone ? StreamErrorKind::stream_invalidated : StreamErrorKind::device_not_available,
                 context_error(context)});
}

void on_stream_readable(pa_stream* stream, size_t, void* data) {
  auto& hooks = *static_cast<StreamHooks*>(data);
  for (;;) {
    const void* bytes = nullptr;
    size_t length = 0;
    if (pulse().stream_peek(stream, &bytes, &length) < 0 || length == 0) return;  // nothing to drop
    // No data with a length is a hole in the stream: dropped without reading.
    if (bytes != nullptr) {
      try {
        hooks.on_block({static_cast<const std::uint8_t*>(bytes), length});
      } catch (const std::exception&) {  // a block that cannot be kept is lost, the stream goes on
      }
    }
    pulse().stream_drop(stream);
  }
}

void on_stream_overflow(pa_stream*, void* data) {
  report(*static_cast<StreamHooks*>(data), {StreamErrorKind::overrun, "capture buffer overrun"});
}

class PulseInputStream final : public InputStream {
 public:
  static Result<std::unique_ptr<InputStream>> build(const InputDevice& device, const InputConfig& config,
                                                    BlockCallback on_block, ErrorCallback on_error) {
    auto format = pulse_format(config.format);
    if (!format) return fail(format.error());
    const pa_sample_spec spec{*format, config.sample_rate, static_cast<std::uint8_t>(config.channels)};
    // Checked before any connection is made to the server.
    if (auto loaded = pulse_loaded(); !loaded) return fail(loaded.error());
    if (!pulse().sample_spec_valid(&spec)) return fail("invalid sample specification");

    const auto deadline = Clock::now() + kRequestLimit;
    auto connection = Connection::open(deadline);
    if (!connection) return fail(connection.error());
    std::unique_ptr<PulseInputStream> self(new PulseInputStream());
    self->hooks_ =
        std::make_unique<StreamHooks>(StreamHooks{std::move(on_block), std::move(on_error), &(*connection)->changed()});
    self->connection_ = std::move(*connection);
    pa_threaded_mainloop* loop = self->connection_->loop();
    {
      LoopLock held(loop);
      // Any map of the right width: with PA_STREAM_NO_REMAP_CHANNELS channels go by position.
      pa_channel_map map;
      pulse().channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
      self->stream_ = pulse().stream_new(self->connection_->context(), kClientName, &spec, &map);
      if (self->stream_ == nullptr) return fail(context_error(self->connection_->context()));
      pulse().stream_set_state_callback(self->stream_, on_stream_state, self->hooks_.get());
      pulse().stream_set_read_callback(self->stream_, on_stream_readable, self->hooks_.get());
      pulse().stream_set_overflow_callback(self->stream_, on_stream_overflow, self->hooks_.get());
      pa_buffer_attr attributes;
      attributes.maxlength = static_cast<std::uint32_t>(-1);
      attributes.tlength = static_cast<std::uint32_t>(-1);
      attributes.prebuf = static_cast<std::uint32_t>(-1);
      attributes.minreq = static_cast<std::uint32_t>(-1);
      attributes.fragsize = static_cast<std::uint32_t>(pulse().usec_to_bytes(kBlockUsec, &spec));
      // Channels by position, never remixed: the stream delivers exactly the source's channels.
      const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_DONT_MOVE |
                                                        PA_STREAM_ADJUST_LATENCY | PA_STREAM_NO_REMAP_CHANNELS);
      if (pulse().stream_connect_record(self->stream_, device.id.c_str(), &attributes, flags) < 0) {
        return fail(context_error(self->connection_->context()));
      }
    }
    // A stream given up on is disconnected by the destructor before this returns, so a late
    // connection never feeds the buffer or holds the device.
    for (;;) {
      {
        LoopLock held(loop);
        const pa_stream_state_t state = pulse().stream_get_state(self->stream_);
        if (state == PA_STREAM_READY) break;
        if (!PA_STREAM_IS_GOOD(state)) return fail(context_error(self->connection_->context()));
      }
      if (!self->connection_->changed().wait_until(deadline)) {
        LoopLock held(loop);
        if (pulse().stream_get_state(self->stream_) != PA_STREAM_READY) return fail(kTimedOut);
        break;
      }
    }
    return std::unique_ptr<InputStream>(std::move(self));
  }

  ~PulseInputStream() override {
    if (stream_ != nullptr) {
      LoopLock held(connection_->loop());
      pulse().stream_set_state_callback(stream_, nullptr, nullptr);
      pulse().stream_set_read_callback(stream_, nullptr, nullptr);
      pulse().stream_set_overflow_callback(stream_, nullptr, nullptr);
      pulse().stream_disconnect(stream_);
      pulse().stream_unref(stream_);
    }
    connection_.reset();  // stops the loop thread; only then may the hooks go
    hooks_.reset();
  }

  Status play() override { return cork(false); }
  Status pause() override { return cork(true); }

 private:
  PulseInputStream() = default;

  Status cork(bool paused) {
    struct Outcome {
      Signal* changed;
      bool done = false;
      bool success = false;
    } outcome{&connection_->changed()};
    auto answered = [](pa_stream*, int success, void* data) {
      auto* result = static_cast<Outcome*>(data);
      result->success = success != 0;
      result->done = true;
      result->changed->raise();
    };
    {
      LoopLock held(connection_->loop());
      if (pulse().stream_get_state(stream_) != PA_STREAM_READY) {
        return fail("the stream has ended: " + context_error(connection_->context()));
      }
    }
    auto waited = connection_->await(
        Clock::now() + kRequestLimit,
        [&]() -> pa_operation* {
          // Whatever the server still holds from before a pause is not part of the next recording.
          if (!paused) {
            pa_operation* flushed = pulse().stream_flush(stream_, nullptr, nullptr);
            if (flushed != nullptr) pulse().operation_unref(flushed);
          }
          return pulse().stream_cork(stream_, paused ? 1 : 0, answered, &outcome);
        },
        [&] { return outcome.done; });
    if (!waited) return waited;
    if (!outcome.success) {
      LoopLock held(connection_->loop());
      return fail(context_error(connection_->context()));
    }
    return {};
  }

  std::unique_ptr<StreamHooks> hooks_;
  std::unique_ptr<Connection> connection_;
  pa_stream* stream_ = nullptr;  // released under the loop lock, before the connection
};

// A connection of its own that the server tells of every capture device that comes or goes and of
// every change of its defaults. A source's own changes (its volume, or its suspending and resuming
// as streams start and stop) are not counted: they change neither the list nor the default.
class DeviceWatch {
 public:
  static Result<std::unique_ptr<DeviceWatch>> open(Clock::time_point deadline) {
    auto connection = Connection::open(deadline);
    if (!connection) return fail(connection.error());
    std::unique_ptr<DeviceWatch> self(new DeviceWatch());
    self->connection_ = std::move(*connection);
    Connection& link = *self->connection_;
    {
      LoopLock held(link.loop());
      pulse().context_set_subscribe_callback(link.context(), on_event, self.get());
    }
    struct Outcome {
      Signal* changed;
      bool done = false;
      bool success = false;
    } outcome{&link.changed()};
    auto answered = [](pa_context*, int success, void* data) {
      auto* result = static_cast<Outcome*>(data);
      result->success = success != 0;
      result->done = true;
      result->changed->raise();
    };
    auto subscribed = link.await(
        deadline,
        [&] {
          return pulse().context_subscribe(
              link.context(), static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER),
              answered, &outcome);
        },
        [&] { return outcome.done; });
    if (!subscribed) return fail(subscribed.error());
    if (!outcome.success) {
      LoopLock held(link.loop());
      return fail(context_error(link.context()));
    }
    return self;
  }

  ~DeviceWatch() {
    if (connection_) {
      LoopLock held(connection_->loop());
      pulse().context_set_subscribe_callback(connection_->context(), nullptr, nullptr);
    }
  }

  DeviceWatch(const DeviceWatch&) = delete;
  DeviceWatch& operator=(const DeviceWatch&) = delete;

  // None once the connection has failed: events may have been missed since.
  std::optional<std::uint64_t> generation() {
    LoopLock held(connection_->loop());
    if (pulse().context_get_state(connection_->context()) != PA_CONTEXT_READY) return std::nullopt;
    return changes_;
  }

 private:
  DeviceWatch() = default;

  static void on_event(pa_context*, pa_subscription_event_type_t type, std::uint32_t, void* data) {
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    const bool counts = facility == PA_SUBSCRIPTION_EVENT_SERVER ||
                        (facility == PA_SUBSCRIPTION_EVENT_SOURCE && kind != PA_SUBSCRIPTION_EVENT_CHANGE);
    if (counts) ++static_cast<DeviceWatch*>(data)->changes_;  // under the loop lock
  }

  std::unique_ptr<Connection> connection_;
  std::uint64_t changes_ = 0;
};

class PulseHost final : public AudioHost {
 public:
  std::string_view name() const override { return "pulse"; }

  // None until a list has started the watch, and after its connection failed.
  std::optional<std::uint64_t> devices_generation() override {
    std::lock_guard guard(watch_lock_);
    if (!watch_) return std::nullopt;
    auto changes = watch_->generation();
    if (!changes) {
      watch_.reset();
      return std::nullopt;
    }
    // Each watch counts from 0, so its number is part of the count.
    return (watches_ << 32) + *changes;
  }

  Result<InputDevices> input_devices() override {
    const auto deadline = Clock::now() + kRequestLimit;
    watch_devices(deadline);
    auto connection = Connection::open(deadline);
    if (!connection) return fail(connection.error());
    Connection& link = **connection;
    Gathered gathered;
    gathered.changed = &link.changed();
    // The default is asked for by name every time, so a changed default is noticed.
    auto server = link.await(
        deadline, [&] { return pulse().context_get_server_info(link.context(), on_server_info, &gathered); },
        [&] { return gathered.have_server; });
    if (!server) return fail(server.error());
    auto sources = link.await(
        deadline, [&] { return pulse().context_get_source_info_list(link.context(), on_source_info, &gathered); },
        [&] { return gathered.listed; });
    if (!sources) return fail(sources.error());
    LoopLock held(link.loop());
    if (gathered.list_failed) return fail(context_error(link.context()));
    InputDevices out;
    out.devices = std::move(gathered.devices);
    // A monitor can be the server's default source; it is not in the list, so there is no default.
    for (const auto& device : out.devices) {
      if (gathered.default_source && device.id == *gathered.default_source) out.default_id = device.id;
    }
    return out;
  }

  Result<std::unique_ptr<InputStream>> build_input_stream(const InputDevice& device, const InputConfig& config,
                                                          BlockCallback on_block, ErrorCallback on_error) override {
    return PulseInputStream::build(device, config, std::move(on_block), std::move(on_error));
  }

 private:
  // Started before a list, so that every change after it is counted. A watch that cannot start is
  // no failure of the list: the next list tries again, and until then every start lists.
  void watch_devices(Clock::time_point deadline) {
    std::lock_guard guard(watch_lock_);
    if (watch_ && watch_->generation()) return;
    watch_.reset();
    auto opened = DeviceWatch::open(deadline);
    if (!opened) return;
    watch_ = std::move(*opened);
    ++watches_;
  }

  std::mutex watch_lock_;
  std::unique_ptr<DeviceWatch> watch_;
  std::uint64_t watches_ = 0;
};

}  // namespace

std::shared_ptr<AudioHost> system_audio_host() { return std::make_shared<PulseHost>(); }

}  // namespace quorel::platform
