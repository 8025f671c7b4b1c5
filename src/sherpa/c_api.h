#pragma once

// The part of sherpa-onnx's C API that Quorel calls, declared for exactly the pinned build of
// libsherpa-onnx-c-api.so (npm package sherpa-onnx-linux-x64 2.0.3, x86-64). The package ships no
// header, and the newest public one describes a shorter recognizer configuration: 2.0.3 appends a
// CTC FST decoder block, and a caller built against the shorter struct lets the library read 16
// bytes past it. Families of models we never fill are kept as opaque, zeroed blocks of the right
// size. Re-measure every offset below whenever the pinned version changes.

#include <cstddef>
#include <cstdint>

extern "C" {

struct SherpaOnnxFeatureConfig {
  std::int32_t sample_rate;
  std::int32_t feature_dim;
};

struct SherpaOnnxOfflineTransducerModelConfig {
  const char* encoder;
  const char* decoder;
  const char* joiner;
};

struct SherpaOnnxOfflineModelConfig {
  SherpaOnnxOfflineTransducerModelConfig transducer;
  // paraformer, nemo_ctc, whisper, tdnn
  unsigned char other_families_before_tokens[72];
  const char* tokens;
  std::int32_t num_threads;
  std::int32_t debug;
  const char* provider;
  const char* model_type;
  const char* modeling_unit;
  const char* bpe_vocab;
  const char* telespeech_ctc;
  // sense_voice, moonshine, fire_red_asr, dolphin, zipformer_ctc, canary, wenet_ctc, omnilingual,
  // medasr, funasr_nano, fire_red_asr_ctc, qwen3_asr, cohere_transcribe
  unsigned char other_families_after_tokens[352];
};

struct SherpaOnnxOfflineLMConfig {
  const char* model;
  float scale;
};

struct SherpaOnnxHomophoneReplacerConfig {
  const char* dict_dir;
  const char* lexicon;
  const char* rule_fsts;
};

struct SherpaOnnxOfflineCtcFstDecoderConfig {
  const char* graph;
  std::int32_t max_active;
};

// Zero in any field means the library's default.
struct SherpaOnnxOfflineRecognizerConfig {
  SherpaOnnxFeatureConfig feat_config;
  SherpaOnnxOfflineModelConfig model_config;
  SherpaOnnxOfflineLMConfig lm_config;
  const char* decoding_method;
  std::int32_t max_active_paths;
  const char* hotwords_file;
  float hotwords_score;
  const char* rule_fsts;
  const char* rule_fars;
  float blank_penalty;
  SherpaOnnxHomophoneReplacerConfig hr;
  SherpaOnnxOfflineCtcFstDecoderConfig ctc_fst_decoder_config;
};

struct SherpaOnnxOfflineRecognizer;
struct SherpaOnnxOfflineStream;

}  // extern "C"

namespace quorel::sherpa {

// The library's calls that Quorel makes. The library is loaded only when a model is first loaded
// (sherpa/library.h), so its calls are reached through this table rather than linked.
struct Api {
  // Null when the configuration is refused or a model file cannot be loaded.
  const SherpaOnnxOfflineRecognizer* (*create_offline_recognizer)(const SherpaOnnxOfflineRecognizerConfig* config);
  void (*destroy_offline_recognizer)(const SherpaOnnxOfflineRecognizer* recognizer);

  const SherpaOnnxOfflineStream* (*create_offline_stream)(const SherpaOnnxOfflineRecognizer* recognizer);
  void (*destroy_offline_stream)(const SherpaOnnxOfflineStream* stream);

  // Resamples when sample_rate differs from the configured feature rate.
  void (*accept_waveform_offline)(const SherpaOnnxOfflineStream* stream, std::int32_t sample_rate, const float* samples,
                                  std::int32_t n);
  void (*decode_offline_stream)(const SherpaOnnxOfflineRecognizer* recognizer, const SherpaOnnxOfflineStream* stream);
  // Decodes the streams as one batch: the encoder runs once over all of them, padded to the longest.
  void (*decode_multiple_offline_streams)(const SherpaOnnxOfflineRecognizer* recognizer,
                                          const SherpaOnnxOfflineStream** streams, std::int32_t n);

  // NUL-terminated JSON written by hand inside the library, or null; freed with the call below.
  const char* (*get_offline_stream_result_as_json)(const SherpaOnnxOfflineStream* stream);
  void (*destroy_offline_stream_result_json)(const char* json);
};

}  // namespace quorel::sherpa

// The layout the library was measured to read (every field filled with a marker, its debug output
// compared).
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, feat_config.sample_rate) == 0);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, feat_config.feature_dim) == 4);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, model_config.transducer.encoder) == 8);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, model_config.transducer.decoder) == 16);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, model_config.transducer.joiner) == 24);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, model_config.tokens) == 104);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, model_config.num_threads) == 112);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, model_config.debug) == 116);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, model_config.provider) == 120);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, model_config.model_type) == 128);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, model_config.telespeech_ctc) == 152);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, model_config.other_families_after_tokens) == 160);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, lm_config.model) == 512);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, lm_config.scale) == 520);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, decoding_method) == 528);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, max_active_paths) == 536);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, hotwords_file) == 544);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, hotwords_score) == 552);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, rule_fsts) == 560);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, rule_fars) == 568);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, blank_penalty) == 576);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, hr.dict_dir) == 584);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, hr.rule_fsts) == 600);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, ctc_fst_decoder_config.graph) == 608);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, ctc_fst_decoder_config.max_active) == 616);
static_assert(sizeof(SherpaOnnxOfflineRecognizerConfig) == 624);
