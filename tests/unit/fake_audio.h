#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/audio_input.h"

namespace quorel::testing {

// An audio host in memory with scripted devices and failures. Every request is recorded in order:
// "list", "build <id>", "play <id>", "pause <id>", "release <id>". The blocks and errors a real
// capture thread would deliver are handed to the open streams by deliver() and lose().
class FakeAudioHost : public platform::AudioHost {
 public:
  static platform::InputDevice device(std::string id, std::uint32_t rate = 48000, std::uint16_t channels = 1,
                                      platform::SampleType type = platform::SampleType::s16) {
    platform::InputConfig config{channels, rate, {type, false, "s16le"}};
    return {id, id + " label", config};
  }

  std::string_view name() const override { return "pulse"; }

  std::optional<std::uint64_t> devices_generation() override {
    std::lock_guard guard(lock_);
    return generation_;
  }
  // None (the start value): the host cannot tell, so every start lists.
  void set_generation(std::optional<std::uint64_t> generation) {
    std::lock_guard guard(lock_);
    generation_ = generation;
  }

  Result<platform::InputDevices> input_devices() override {
    std::lock_guard guard(lock_);
    calls_.push_back("list");
    if (list_failure) return fail(*list_failure);
    return listed;
  }

  Result<std::unique_ptr<platform::InputStream>> build_input_stream(const platform::InputDevice& device,
                                                                    const platform::InputConfig&,
                                                                    platform::BlockCallback on_block,
                                                                    platform::ErrorCallback on_error) override {
    std::lock_guard guard(lock_);
    calls_.push_back("build " + device.id);
    if (build_failure) return fail(*build_failure);
    live_[device.id] = {std::move(on_block), std::move(on_error)};
    return std::unique_ptr<platform::InputStream>(new Stream(*this, device.id));
  }

  // Hands a block to every open stream, on the calling thread.
  void deliver(std::span<const std::uint8_t> bytes) {
    for (auto& [id, hooks] : snapshot()) hooks.on_block(bytes);
  }
  void deliver_s16(const std::vector<std::int16_t>& samples) {
    deliver({reinterpret_cast<const std::uint8_t*>(samples.data()), samples.size() * 2});
  }
  void lose(platform::StreamError error) {
    for (auto& [id, hooks] : snapshot()) hooks.on_error(error);
  }

  std::vector<std::string> calls() {
    std::lock_guard guard(lock_);
    return calls_;
  }
  void forget_calls() {
    std::lock_guard guard(lock_);
    calls_.clear();
  }
  std::size_t open_streams() {
    std::lock_guard guard(lock_);
    return live_.size();
  }

  // Set before the thread uses them.
  platform::InputDevices listed;
  std::optional<std::string> list_failure;
  std::optional<std::string> build_failure;
  std::optional<std::string> play_failure;

 private:
  struct Hooks {
    platform::BlockCallback on_block;
    platform::ErrorCallback on_error;
  };

  class Stream : public platform::InputStream {
   public:
    Stream(FakeAudioHost& host, std::string id) : host_(host), id_(std::move(id)) {}
    ~Stream() override {
      std::lock_guard guard(host_.lock_);
      host_.calls_.push_back("release " + id_);
      host_.live_.erase(id_);
    }
    Status play() override {
      std::lock_guard guard(host_.lock_);
      host_.calls_.push_back("play " + id_);
      if (host_.play_failure) return fail(*host_.play_failure);
      return {};
    }
    Status pause() override {
      std::lock_guard guard(host_.lock_);
      host_.calls_.push_back("pause " + id_);
      return {};
    }

   private:
    FakeAudioHost& host_;
    std::string id_;
  };

  std::map<std::string, Hooks> snapshot() {
    std::lock_guard guard(lock_);
    return live_;
  }

  std::mutex lock_;
  std::vector<std::string> calls_;
  std::map<std::string, Hooks> live_;
  std::optional<std::uint64_t> generation_;
};

}  // namespace quorel::testing
