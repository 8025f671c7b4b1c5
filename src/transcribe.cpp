/*
 * Turns a body of raw float samples into a finished transcript. transcribe_pcm checks the body,
 * takes a shared reference to the recognizer and runs decode_samples on the blocking pool. That
 * cuts the recording with piece_ends, decodes the pieces in batches and reads each result through
 * recognized_text, which repairs the library's JSON before parsing it. Text that is not blank then
 * passes the enhancer, when enabled, the vocabulary and finish_transcript, in that order.
 */
#include "transcribe.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <exception>
#include <future>

#include "enhancer.h"
#include "eula.h"
#include "log.h"
#include "platform/memory.h"
#include "sherpa/c_api.h"
#include "text.h"
#include "vocabulary.h"

namespace quorel {
namespace {

constexpr const char* kTarget = "quorel_lib::transcribe";

// Holds a bare pointer to the function table, so the table must outlive the stream. decode_samples
// keeps the recognizer it came from until its streams are gone.
struct StreamDeleter {
  const sherpa::Api* api;
  void operator()(const SherpaOnnxOfflineStream* stream) const { api->destroy_offline_stream(stream); }
};
using Stream = std::unique_ptr<const SherpaOnnxOfflineStream, StreamDeleter>;

struct ResultJsonDeleter {
  const sherpa::Api* api;
  void operator()(const char* json) const { api->destroy_offline_stream_result_json(json); }
};
using ResultJson = std::unique_ptr<const char, ResultJsonDeleter>;

bool is_word_char(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Makes the library's hand-written JSON strict: raw control characters inside strings are escaped,
// and the bare words printf writes for special numbers (nan, -nan, inf) become null.
std::string strict_json(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 16);
  JsonStringScanner strings;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const JsonStringScanner::Byte place = strings.next(c);
    if (place == JsonStringScanner::Byte::content && static_cast<unsigned char>(c) < 0x20) {
      out += "\\u00";
      out += kHex[(c >> 4) & 0xF];
      out += kHex[c & 0xF];
      continue;
    }
    if (place != JsonStringScanner::Byte::outside) {
      out += c;
      continue;
    }
    // A word holds no quote, so the scanner need not see its bytes.
    if (is_word_char(c) || (c == '-' && i + 1 < text.size() && is_word_char(text[i + 1]))) {
      std::size_t end = i + 1;
      while (end < text.size() && is_word_char(text[end])) ++end;
      const std::string_view word = text.substr(i, end - i);
      const bool literal = word == "true" || word == "false" || word == "null";
      // The exponent of a number arrives here as a word of one letter. In 1e-05 the e is kept and
      // the scan goes on at -05, while -nan is taken with its sign, so it becomes null and not
      // -null.
      const bool exponent = word == "e" || word == "E";
      out += (literal || exponent) ? std::string(word) : std::string("null");
      // The loop's own increment then lands on the first byte after the word.
      i = end - 1;
      continue;
    }
    out += c;
  }
  return out;
}

platform::PagedVector<float> samples_of(const shell::Bytes& body) {
  platform::PagedVector<float> samples;
  samples.reserve(body.size() / 4);
  for (std::size_t i = 0; i + 4 <= body.size(); i += 4) {
    // Built by shifts, so neither the alignment of the body nor the byte order of the machine
    // matters: 00 00 80 3F gives 0x3F800000, which is 1.0.
    const std::uint32_t bits = static_cast<std::uint32_t>(body[i]) | static_cast<std::uint32_t>(body[i + 1]) << 8 |
                               static_cast<std::uint32_t>(body[i + 2]) << 16 | static_cast<std::uint32_t>(body[i + 3]) << 24;
    samples.push_back(std::bit_cast<float>(bits));
  }
  return samples;
}

// Callers fill one of the two: message when the audio held nothing to transcribe, error when the
// decode failed.
TranscribeResult not_transcribed(std::optional<std::string> message, std::optional<std::string> error) {
  return TranscribeResult{false, std::nullopt, std::move(message), std::move(error)};
}

}  // namespace

shell::Json transcribe_result_json(const TranscribeResult& result) {
  auto optional = [](const std::optional<std::string>& value) { return value ? shell::Json(*value) : shell::Json(nullptr); };
  shell::Json out;
  out["success"] = result.success;
  out["text"] = optional(result.text);
  out["message"] = optional(result.message);
  out["error"] = optional(result.error);
  return out;
}

Result<std::string> recognized_text(std::string_view library_json) {
  // The UTF-8 repair has to come before the parse, which rejects invalid bytes. The final false
  // makes a syntax error a discarded value instead of an exception.
  const auto parsed = shell::Json::parse(strict_json(utf8_with_replacement(library_json)), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return fail("no result");
  auto text = parsed.find("text");
  auto tokens = parsed.find("tokens");
  if (text == parsed.end() || !text->is_string() || tokens == parsed.end() || !tokens->is_array()) return fail("no result");
  return text->get<std::string>();
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

std::string finish_transcript(std::string_view text) {
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (!is_white_space(next_code_point(text, i))) end = i;
  }
  // "hi" followed by a line feed becomes "hi" and one space; a text of white space alone becomes a
  // single space.
  std::string out(text.substr(0, end));
  out += ' ';
  return out;
}

std::vector<std::size_t> piece_ends(std::span<const float> samples) {
  std::vector<std::size_t> ends;
  std::size_t start = 0;
  // More than 320000 samples remain here, so the search span lies inside the recording. A cut
  // falls 240800 to 319200 samples after start, so the loop always advances and leaves at least
  // 801 samples for the last piece, well above kMinDecodeSamples.
  while (samples.size() - start > kPieceSamples) {
    // The energy of a sliding stretch, kept as a running sum over the search span.
    const std::size_t from = start + kPieceSamples - kPieceEndSearch;
    const std::size_t to = start + kPieceSamples;
    double energy = 0;
    for (std::size_t i = from; i < from + kQuietStretch; ++i) energy += double{samples[i]} * samples[i];
    double quietest = energy;
    std::size_t quietest_at = from;
    for (std::size_t i = from + 1; i + kQuietStretch <= to; ++i) {
      // Moves the stretch on by one sample: the square that enters is added and the one that
      // leaves is subtracted, which spares summing 1600 squares at each position. Doubles keep the
      // rounding error of the long running sum small.
      energy += double{samples[i + kQuietStretch - 1]} * samples[i + kQuietStretch - 1] - double{samples[i - 1]} * samples[i - 1];
      // Strictly less, so the earliest of equally quiet stretches wins: in a silent span starting
      // at 240000 the cut is at 240800.
      if (energy < quietest) {
        quietest = energy;
        quietest_at = i;
      }
    }
    start = quietest_at + kQuietStretch / 2;
    ends.push_back(start);
  }
  ends.push_back(samples.size());
  return ends;
}

Result<std::string> decode_samples(std::shared_ptr<engine::Recognizer> recognizer, std::span<const float> samples) {
  const auto started = std::chrono::steady_clock::now();
  // Tested before the recognizer, so a recording this short gives "" even when the recognizer is
  // null.
  if (samples.size() < kMinDecodeSamples) return std::string();
  if (samples.size() > kMaxDecodeSamples || !recognizer) return fail("no result");
  std::string text;
  const std::vector<std::size_t> ends = piece_ends(samples);
  // Runs on across the batches, because each piece begins where the one before it ended.
  std::size_t start = 0;
  for (std::size_t first = 0; first < ends.size(); first += kPiecesPerBatch) {
    const std::size_t last = std::min(ends.size(), first + kPiecesPerBatch);
    std::vector<std::string> jsons;
    try {
      const sherpa::Api& api = recognizer->api();
      std::vector<Stream> streams;
      std::vector<const SherpaOnnxOfflineStream*> handles;
      for (std::size_t i = first; i < last; ++i) {
        // Owned from the moment it is created, so a return or exception later in the batch still
        // destroys it.
        streams.emplace_back(api.create_offline_stream(recognizer->handle()), StreamDeleter{&api});
        if (!streams.back()) return fail("no result");
        api.accept_waveform_offline(streams.back().get(), kDecodeSampleRate, samples.data() + start,
                                    static_cast<std::int32_t>(ends[i] - start));
        // Growth of the vector moves the owners and not the streams, so these raw handles stay
        // valid for the batch call.
        handles.push_back(streams.back().get());
        start = ends[i];
      }
      api.decode_multiple_offline_streams(recognizer->handle(), handles.data(), static_cast<std::int32_t>(handles.size()));
      for (auto& stream : streams) {
        ResultJson result(api.get_offline_stream_result_as_json(stream.get()), ResultJsonDeleter{&api});
        if (!result) return fail("no result");
        // Copied, because the library's string is freed at the end of this pass and the streams at
        // the end of the try block, both before the text is parsed.
        jsons.emplace_back(result.get());
      }
    } catch (const std::exception& error) {
      log::error(kTarget, "[transcribe] decode failed: {}", error.what());
      return fail("no result");
    } catch (...) {
      log::error(kTarget, "[transcribe] decode failed with an unknown exception");
      return fail("no result");
    }
    for (const std::string& json : jsons) {
      auto piece = recognized_text(json);
      // One unusable result fails the whole recording, including the pieces already joined.
      if (!piece) return piece;
      // The first words keep the library's text as it is, leading space and all.
      const std::string_view words = trim_white_space(*piece);
      // Stays true until a piece brings text: "", " Hello" and " there " join to " Hello there".
      if (text.empty()) {
        text = *piece;
      } else if (!words.empty()) {
        text += ' ';
        text += words;
      }
    }
  }
  const std::chrono::duration<float> elapsed = std::chrono::steady_clock::now() - started;
  log::info(kTarget, "[transcribe] {} samples @ {}Hz in {:.2f}s", samples.size(), kDecodeSampleRate, elapsed.count());
  return text;
}

Result<TranscribeResult> transcribe_pcm(shell::App& app, shell::Body body) {
  const auto* bytes = std::get_if<shell::Bytes>(&body);
  if (bytes == nullptr) return fail("expected raw binary PCM body");
  if (auto gate = require_eula(); !gate) return fail(gate.error());
  if (bytes->empty()) return not_transcribed("No audio captured", std::nullopt);
  if (bytes->size() % 4 != 0) return fail("pcm byte length " + std::to_string(bytes->size()) + " is not a multiple of 4");
  if (bytes->size() > kMaxPcmBodyBytes) {
    return fail("pcm body of " + std::to_string(bytes->size()) + " bytes is longer than the limit of " +
                std::to_string(kMaxPcmBodyBytes) + " bytes");
  }
  platform::PagedVector<float> samples = samples_of(*bytes);
  // bytes points into this body and must not be used from here on; samples has its own copy.
  body = {};  // the bytes, no longer needed, are not held through the decode

  std::shared_ptr<engine::Recognizer> recognizer;
  {
    engine::AppState& state = app.state<engine::AppState>();
    // The lock covers only the copy of the pointer. The decode runs without it, and the copy keeps
    // this recognizer alive even if the state drops its own meanwhile.
    std::lock_guard guard(state.recognizer_lock);
    recognizer = state.recognizer;
  }
  if (!recognizer) return fail("model not loaded");
  // Answers for less than 5 ms of audio without starting a job. A model that is not loaded is
  // reported first.
  if (samples.size() < kMinDecodeSamples) return not_transcribed("No speech detected", std::nullopt);

  // The decode's own failure is a result to report, the task's failure an error: hence two layers.
  auto job = app.runtime().spawn_blocking(
      [recognizer = std::move(recognizer), samples = std::move(samples)]() mutable -> Result<Result<std::string>> {
        Result<std::string> text = decode_samples(std::move(recognizer), samples);
        // The recording goes now, not whenever the job is released; the heap gives back the decode's
        // freed buffers once the command has answered, off the way to the text.
        platform::PagedVector<float>().swap(samples);
        // in_place stores the decode's result, failed or not, as the value of the outer Result, so
        // its failure is not taken for one of the task.
        return Result<Result<std::string>>(tl::in_place, std::move(text));
      });
  auto finished = engine::await_job(job, "decode task: ");
  if (!finished) return fail(finished.error());
  const Result<std::string>& decoded = *finished;
  if (!decoded) return not_transcribed(std::nullopt, decoded.error());
  // Stops blank text before the enhancer, and before finish_transcript would turn it into a lone
  // space.
  if (is_blank(*decoded)) return not_transcribed("No speech detected", std::nullopt);

  // Loaded once, so the enhancer and the vocabulary pass work from the same entries.
  const std::vector<Entry> entries = load_vocabulary(app);
  std::string text = *decoded;
  if (enhancer_enabled(app)) {
    if (auto enhanced = enhance_transcript(app, text, entries)) {
      text = std::move(*enhanced);
    } else {
      log::warn("quorel_lib", "[transcribe] enhancement failed, using raw text");
    }
  }
  // The vocabulary is applied to enhanced and raw text alike. The trailing space is settled last,
  // after the steps that can change how the text ends.
  return TranscribeResult{true, finish_transcript(apply_vocabulary(text, entries)), std::nullopt, std::nullopt};
}

}  // namespace quorel
