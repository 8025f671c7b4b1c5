#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio.h"
#include "engine.h"
#include "result.h"
#include "shell/app.h"

// One recording in, its text out: the samples are decoded with the loaded recognizer on the
// blocking pool, refined (enhancer, then vocabulary) and answered as a TranscribeResult.
namespace quorel {

inline constexpr std::int32_t kDecodeSampleRate = 16000;

// Fewer samples give the library no feature frame at all, and a decode of them fails inside ONNX
// Runtime: 80 samples (half a 10 ms frame shift) is the least that the library decodes.
inline constexpr std::size_t kMinDecodeSamples = 80;

// The library counts samples in a signed 32-bit integer.
inline constexpr std::size_t kMaxDecodeSamples = 2147483647;

// The largest raw body transcribe_pcm takes: a recording that reached the capture cap, resampled to
// 16 kHz, with ten seconds to spare. The bridge refuses a larger body before it is read whole.
inline constexpr std::size_t kMaxPcmBodyBytes = std::size_t{MAX_CAPTURE_SECS + 10} * kDecodeSampleRate * sizeof(float);

struct TranscribeResult {
  bool success = false;
  std::optional<std::string> text;
  std::optional<std::string> message;
  std::optional<std::string> error;
};

// {"success","text","message","error"}, every key present, absent values as null.
shell::Json transcribe_result_json(const TranscribeResult& result);

// The `text` of the library's result JSON. That JSON is written by hand inside the library (raw
// control characters in strings, `nan` among the numbers, any bytes), so it is repaired first:
// invalid UTF-8 becomes U+FFFD. `text` (a string) and `tokens` (a list) are required; the other
// members are not looked at. Error "no result" otherwise.
Result<std::string> recognized_text(std::string_view library_json);

// True when the text is empty or only Unicode White_Space.
bool is_blank(std::string_view text);

// The text with trailing Unicode White_Space cut and exactly one space appended; leading space stays.
std::string finish_transcript(std::string_view text);

// A recording longer than this is decoded in pieces of at most this many samples, each in a stream
// of its own: the buffers of a decode grow with its length, and the library's runtime keeps the
// largest it ever needed until the recognizer is released.
inline constexpr std::size_t kPieceSamples = 20 * kDecodeSampleRate;
// Where in a piece's last stretch of this many samples it may end.
inline constexpr std::size_t kPieceEndSearch = 5 * kDecodeSampleRate;
// The length of the quiet stretch looked for there.
inline constexpr std::size_t kQuietStretch = kDecodeSampleRate / 10;
// How many pieces the library decodes at once, as one batch: a stream per piece left its threads
// waiting on each other at every piece's end, and a recording of up to two minutes decoded that way
// was a fifth slower than in one stream; six pieces at once (at most 120 s, padded to the longest)
// matched it, while a batch of a whole capped recording took four times as long.
inline constexpr std::size_t kPiecesPerBatch = 6;

// Where each piece of `samples` ends, the last at samples.size(): a recording of at most
// kPieceSamples is one piece. Each other piece ends in the middle of the quietest kQuietStretch
// (least energy) within its last kPieceEndSearch samples, so a cut falls in a pause between words
// wherever the speaker made one in those five seconds; there is no overlap between pieces.
std::vector<std::size_t> piece_ends(std::span<const float> samples);

// Each piece of piece_ends in a stream of its own at 16 kHz, kPiecesPerBatch streams decoded at
// once, the pieces' texts joined by one space
// (a piece with none adds nothing). Error "no result" when the library gives no usable
// result (its failures are caught and logged). Fewer than kMinDecodeSamples give "" undecoded.
Result<std::string> decode_samples(std::shared_ptr<engine::Recognizer> recognizer, std::span<const float> samples);

// The transcribe_pcm command: `body` must be raw little-endian 32-bit float samples at 16 kHz.
// Rejections come back as the error; every other outcome as a TranscribeResult.
Result<TranscribeResult> transcribe_pcm(shell::App& app, shell::Body body);

}  // namespace quorel
