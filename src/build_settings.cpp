// The build settings that differ between the programs of one build tree: the remote addresses, the
// sign-in callback's port, how long a keyring prompt is waited for and where the speech model is
// downloaded from. Each program compiles this unit with its own values (CMakeLists.txt), so the rest
// is compiled once for the program and for the stand-in the tests run with every address on
// 127.0.0.1. The modules that use a setting declare its accessor.
#include <array>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "engine.h"
#include "enhancer.h"
#include "oauth.h"
#include "oauth_server.h"
#include "platform/secrets.h"
#include "remote_config.h"
#include "updater.h"

#if !defined(QUOREL_VERSION_URL) || !defined(QUOREL_DOWNLOAD_PAGE_URL) || !defined(QUOREL_REMOTE_CONFIG_URL) || \
    !defined(QUOREL_OPENROUTER_URL) || !defined(QUOREL_OPENROUTER_REFERER) || !defined(QUOREL_OAUTH_CALLBACK_URL) || \
    !defined(QUOREL_KEYRING_PROMPT_SECONDS)
#error "the remote addresses come from the build settings VERSION_URL, DOWNLOAD_PAGE_URL, REMOTE_CONFIG_URL, OPENROUTER_URL, OPENROUTER_REFERER, OAUTH_CALLBACK_URL and KEYRING_PROMPT_SECONDS"
#endif
#if !defined(QUOREL_MODEL_BASE_URL) || !defined(QUOREL_MODEL_SHA256_TOKENS) || !defined(QUOREL_MODEL_SHA256_DECODER) || \
    !defined(QUOREL_MODEL_SHA256_JOINER) || !defined(QUOREL_MODEL_SHA256_ENCODER_PART1) ||                           \
    !defined(QUOREL_MODEL_SHA256_ENCODER_PART2) || !defined(QUOREL_MODEL_SHA256_ENCODER_PART3) ||                   \
    !defined(QUOREL_MODEL_SHA256_ENCODER) || !defined(QUOREL_MODEL_SIZE_TOKENS) || !defined(QUOREL_MODEL_SIZE_DECODER) ||   \
    !defined(QUOREL_MODEL_SIZE_JOINER) || !defined(QUOREL_MODEL_SIZE_ENCODER_PART1) ||                               \
    !defined(QUOREL_MODEL_SIZE_ENCODER_PART2) || !defined(QUOREL_MODEL_SIZE_ENCODER_PART3)
#error "the model's address, digests and sizes come from the build settings QUOREL_MODEL_BASE_URL, QUOREL_MODEL_SHA256_* and QUOREL_MODEL_SIZE_*"
#endif

namespace quorel {

std::string_view version_url() { return QUOREL_VERSION_URL; }
std::string_view download_page_url() { return QUOREL_DOWNLOAD_PAGE_URL; }
std::string_view remote_config_url() { return QUOREL_REMOTE_CONFIG_URL; }
std::string_view openrouter_url() { return QUOREL_OPENROUTER_URL; }
std::string_view openrouter_referer() { return QUOREL_OPENROUTER_REFERER; }
std::string_view oauth_callback_url() { return QUOREL_OAUTH_CALLBACK_URL; }

#if defined(QUOREL_OAUTH_CALLBACK_PORT)
std::uint16_t oauth_callback_port() { return QUOREL_OAUTH_CALLBACK_PORT; }
#else
std::uint16_t oauth_callback_port() { return OAUTH_CALLBACK_PORT; }
#endif

std::chrono::seconds platform::keyring_prompt_limit() { return std::chrono::seconds{QUOREL_KEYRING_PROMPT_SECONDS}; }

namespace engine {

const std::array<ModelFile, 6> MODEL_FILES = {{
    {"tokens.txt", "tokens.txt", QUOREL_MODEL_SHA256_TOKENS, QUOREL_MODEL_SIZE_TOKENS},
    {"decoder.int8.onnx", "decoder.int8.onnx", QUOREL_MODEL_SHA256_DECODER, QUOREL_MODEL_SIZE_DECODER},
    {"joiner.int8.onnx", "joiner.int8.onnx", QUOREL_MODEL_SHA256_JOINER, QUOREL_MODEL_SIZE_JOINER},
    {"encoder.int8.onnx.part1", "encoder.int8.onnx.part1", QUOREL_MODEL_SHA256_ENCODER_PART1, QUOREL_MODEL_SIZE_ENCODER_PART1},
    {"encoder.int8.onnx.part2", "encoder.int8.onnx.part2", QUOREL_MODEL_SHA256_ENCODER_PART2, QUOREL_MODEL_SIZE_ENCODER_PART2},
    {"encoder.int8.onnx.part3", "encoder.int8.onnx.part3", QUOREL_MODEL_SHA256_ENCODER_PART3, QUOREL_MODEL_SIZE_ENCODER_PART3},
}};

const std::string_view MODEL_BASE_URL = QUOREL_MODEL_BASE_URL;
const std::string_view MODEL_ENCODER_SHA256 = QUOREL_MODEL_SHA256_ENCODER;
const std::uint64_t MODEL_DOWNLOAD_BYTES = [] {
  std::uint64_t total = 0;
  for (const ModelFile& file : MODEL_FILES) total += file.size;
  return total;
}();

}  // namespace engine
}  // namespace quorel
