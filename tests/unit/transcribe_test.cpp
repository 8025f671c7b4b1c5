/*
 * These tests check transcription from the inside out: first the pure text and JSON helpers, then
 * the `transcribe_pcm` command, then the splitting of long recordings. The command tests share a
 * fixture whose `call()` sends a body through the dispatcher of a fake app and flattens the
 * outcome to one string, so an answer and a rejection are compared in the same way. Decoding runs
 * on the real library with the tiny model, whose tones stand for known words. A test that decodes
 * must first accept the EULA and load the model, in the fake secret store and the app's managed
 * state.
 */
#include "transcribe.h"

#include <chrono>
#include <cstring>
#include <future>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio.h"
#include "engine.h"
#include "eula.h"
#include "fake_app.h"
#include "fake_secrets.h"
#include "lib.h"
#include "sherpa/c_api.h"
#include "tiny_model.h"

namespace quorel {
namespace {

using testing::FakeApp;
using testing::joined;
using testing::kHighTone;
using testing::kLowTone;
using testing::tone;

// ---- Reading the library's result ----

TEST(RecognizedText, TakesTextFromTheLibrarysHandWrittenJson) {
  struct Case {
    const char* name;
    std::string json;
    std::string expect;  // the text, or "error:" and the error
  };
  // The raw string literals keep a backslash as a JSON escape, while the newline, tab and bad
  // UTF-8 cases use ordinary literals to put the actual bytes into the text. Numbers such as `nan`
  // are not valid JSON, yet must not cost the text beside them.
  const Case cases[] = {
      {"as the library writes it",
       R"({"lang": "", "emotion": "", "event": "", "text": "hello world", "timestamps": [0.00, 0.48], "durations": [0.08, 0.08], "tokens":[" hello", " world"], "ys_log_probs": [-0.000091, -0.000091], "words": []})",
       "hello world"},
      {"nan and inf among numbers we do not use", R"({"text": "hi", "timestamps": [nan, -nan, inf], "durations": [-inf], "tokens": ["hi"], "ys_log_probs": [NaN]})", "hi"},
      {"odd types in unused members", R"({"text": "hi", "timestamps": "none", "durations": {"a": 1}, "tokens": [1, null]})", "hi"},
      {"raw newline and tab inside the text", "{\"text\": \"line one\nline\ttwo\", \"tokens\": []}", "line one\nline\ttwo"},
      {"escaped quote and backslash", R"({"text": "say \"hi\" \\ bye", "tokens": []})", "say \"hi\" \\ bye"},
      {"invalid UTF-8 becomes U+FFFD", "{\"text\": \"caf\xC3 \xFF\", \"tokens\": []}", "caf\xEF\xBF\xBD \xEF\xBF\xBD"},
      {"exponent in a number", R"({"text": "x", "timestamps": [1e-05, 2.5E+3], "tokens": []})", "x"},
      {"empty text is a result", R"({"text": "", "tokens": []})", ""},
      {"text missing", R"({"tokens": []})", "error:no result"},
      {"tokens missing", R"({"text": "hi"})", "error:no result"},
      {"tokens not a list", R"({"text": "hi", "tokens": "hi"})", "error:no result"},
      {"text not a string", R"({"text": 5, "tokens": []})", "error:no result"},
      {"not an object", R"(["text"])", "error:no result"},
      {"empty", "", "error:no result"},
      {"cut short", R"({"text": "hi", "tok)", "error:no result"},
  };
  for (const Case& c : cases) {
    auto text = recognized_text(c.json);
    // Folding the error into the string lets one comparison cover both outcomes and show the wrong
    // one in full.
    EXPECT_EQ(text ? *text : "error:" + text.error(), c.expect) << c.name;
  }
}

// Finishing cuts all trailing white space and then adds one plain space, so that the next
// dictation does not run into this one: " hello world  " becomes " hello world ". Blank text
// therefore finishes as a lone " ", which is why blankness is asked of the unfinished text.
TEST(FinalText, BlankAndTrailingSpaceFollowUnicodeWhiteSpace) {
  struct Case {
    const char* name;
    std::string text;
    bool blank;
    std::string finished;
  };
  const Case cases[] = {
      {"empty", "", true, " "},
      {"spaces and line breaks", "  \n\r\n\t ", true, " "},
      {"no-break space and ideographic space", "\u00A0\u3000\u2028", true, " "},
      {"zero-width space is not white space", "\u200B", false, "\u200B "},
      {"leading space kept, trailing cut to one", " hello world  ", false, " hello world "},
      {"trailing no-break space cut", "hello\u00A0\u2003", false, "hello "},
      {"inner white space kept", "a \n b", false, "a \n b "},
      {"already one trailing space", "word ", false, "word "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_blank(c.text), c.blank) << c.name;
    EXPECT_EQ(finish_transcript(c.text), c.finished) << c.name;
  }
}

TEST(TranscribeResultJson, AllFourKeysInOrderWithNulls) {
  // Comparing the dumped string, not the parsed object, pins the key order too, and shows that an
  // absent value is written as null and not left out.
  EXPECT_EQ(transcribe_result_json({true, "hi ", std::nullopt, std::nullopt}).dump(),
            R"({"success":true,"text":"hi ","message":null,"error":null})");
  EXPECT_EQ(transcribe_result_json({false, std::nullopt, std::nullopt, "no result"}).dump(),
            R"({"success":false,"text":null,"message":null,"error":"no result"})");
}

// ---- transcribe_pcm through the dispatcher, on the real library and the tiny model ----

shell::Bytes pcm(const std::vector<float>& samples) {
  // Each sample is a 4-byte float, so one second at 16 kHz makes 64000 bytes.
  shell::Bytes bytes(samples.size() * 4);
  std::memcpy(bytes.data(), samples.data(), bytes.size());  // this machine is little-endian
  return bytes;
}

// Gives each test a fresh app, a fake secret store and a managed engine state that knows the
// model's folder. Nothing is accepted or loaded up front, so a test can choose how far the command
// gets.
class TranscribePcm : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = testing::install_fake_secret_store();
    app_.manage(std::make_shared<engine::AppState>(testing::tiny_model()));
  }

  // The record carries the hash of the current EULA text, computed here, so a change to that text
  // does not break these tests.
  void accept_eula() { store_->items[{"Quorel", "eula_acceptance"}] = serialize_acceptance_record({eula_hash(), 1700000000, "2.4.0"}); }

  // A failed assertion returns from this helper only; the test that called it runs on and fails
  // again at its decode.
  void load() { ASSERT_TRUE(engine::load_model(app_)); }

  // The answer as the page gets it: a JSON text, or "rejected: " and the error.
  std::string call(shell::Body body) {
    auto outcome = testing::invoke_and_wait(app_, "transcribe_pcm", std::move(body), std::chrono::seconds(60));
    if (!outcome) return "rejected: " + outcome.error();
    // The command is expected to answer with JSON; a binary body would make `std::get` throw and
    // fail the test.
    return std::get<shell::Json>(*outcome).dump();
  }

  std::shared_ptr<testing::FakeSecretStore> store_;
  FakeApp app_;
};

// Having nothing to transcribe is an ordinary answer with a `message`, not a rejection: `success`
// is false but `error` stays null.
const std::string kNoAudio = R"({"success":false,"text":null,"message":"No audio captured","error":null})";
const std::string kNoSpeech = R"({"success":false,"text":null,"message":"No speech detected","error":null})";
// The text goes in without JSON escaping, so it must hold no quotes, backslashes or control
// characters.
std::string transcribed(const std::string& text) { return R"({"success":true,"text":")" + text + R"(","message":null,"error":null})"; }

TEST_F(TranscribePcm, ChecksComeInOrder) {
  struct Case {
    const char* name;
    bool eula;
    bool loaded;
    shell::Body body;
    std::string answer;
  };
  // The order shown is: kind of body, EULA, empty body, byte length, recognizer, and last the
  // length needed for decoding. Most cases would also fail a later check, and the answer tells
  // which check spoke first: the empty body without the EULA gets the EULA rejection, not "No
  // audio captured".
  const Case cases[] = {
      {"JSON body, even without the EULA", false, false, shell::Json::object(), "rejected: expected raw binary PCM body"},
      {"empty body without the EULA", false, false, shell::Bytes{}, "rejected: EULA not accepted"},
      {"empty body needs no recognizer", true, false, shell::Bytes{}, kNoAudio},
      {"6 bytes", true, false, shell::Bytes(6, 0), "rejected: pcm byte length 6 is not a multiple of 4"},
      {"6 bytes, before the recognizer", true, true, shell::Bytes(6, 0), "rejected: pcm byte length 6 is not a multiple of 4"},
      {"valid body, no recognizer", true, false, pcm(tone(kLowTone, 1)), "rejected: model not loaded"},
      {"one sample: too short for a feature frame", true, true, shell::Bytes(4, 0), kNoSpeech},
  };
  for (const Case& c : cases) {
    // The cases share one fixture, so acceptance and recognizer are both cleared before a case
    // sets up what it needs; otherwise a loaded model would leak into the next one.
    store_->items.clear();
    if (c.eula) accept_eula();
    {
      auto& state = app_.state<engine::AppState>();
      // The inner scope ends the lock before `load()` and `call()` work on the same state.
      std::lock_guard guard(state.recognizer_lock);
      state.recognizer.reset();
    }
    if (c.loaded) load();
    EXPECT_EQ(call(c.body), c.answer) << c.name;
  }
}

TEST_F(TranscribePcm, DecodesTonesToWords) {
  accept_eula();
  load();
  struct Case {
    const char* name;
    std::vector<float> samples;
    std::string answer;
  };
  // As the page sends it: captured at 48 kHz, brought to 16 kHz by stop_capture.
  const auto resampled = resample_to_16k(tone(kLowTone, 1, 48000), 48000);
  const Case cases[] = {
      {"silence", tone(0, 1), kNoSpeech},
      {"low tone", tone(kLowTone, 1), transcribed("hello ")},
      {"high tone", tone(kHighTone, 1), transcribed("world ")},
      {"low then high", joined(tone(kLowTone, 0.5), tone(kHighTone, 0.5)), transcribed("hello world ")},
      {"one feature frame", tone(kLowTone, static_cast<double>(kMinDecodeSamples) / 16000), transcribed("hello ")},
      {"48 kHz capture resampled", {resampled.begin(), resampled.end()}, transcribed("hello ")},
  };
  for (const Case& c : cases) EXPECT_EQ(call(pcm(c.samples)), c.answer) << c.name;
  // Here the bytes come from `to_le_bytes` instead of this test's `pcm()`, so the capture side's
  // layout and the one the command reads are checked against each other.
  const auto low = tone(kLowTone, 1, 48000);
  EXPECT_EQ(call(shell::Body{to_le_bytes(resample_to_16k(low, 48000))}), transcribed("hello ")) << "the capture's own byte layout";
}

TEST_F(TranscribePcm, DecodeLogsItsTiming) {
  accept_eula();
  load();
  ::testing::internal::CaptureStdout();
  // Capturing began after `load()`, so the log holds the decode's output without that of loading.
  const std::string answer = call(pcm(tone(kLowTone, 1)));
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(answer, transcribed("hello "));
  // The match stops after "0.", leaving the exact time open but requiring a decode of under one
  // second. One second of tone gives the 16000 samples.
  EXPECT_NE(log.find("[quorel_lib::transcribe][INFO] [transcribe] 16000 samples @ 16000Hz in 0."), std::string::npos) << log;
}

// One recognizer serves many utterances, also at once, and each decode releases what it made. Run
// under valgrind by the leak check of the test suite.
TEST_F(TranscribePcm, ReusedRecognizerManyUtterances) {
  accept_eula();
  load();
  const shell::Bytes low = pcm(tone(kLowTone, 0.5));
  const shell::Bytes both = pcm(joined(tone(kLowTone, 0.3), tone(kHighTone, 0.3)));
  std::vector<std::future<std::string>> running;
  // `std::launch::async` gives each call its own thread, so decodes can overlap on the one
  // recognizer. Odd calls send two words and even calls one, so results mixed up between streams
  // would show. `i` is captured by value because the loop goes on changing it.
  for (int i = 0; i < 8; ++i) running.push_back(std::async(std::launch::async, [&, i] { return call(i % 2 ? both : low); }));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(running[i].get(), transcribed(i % 2 ? "hello world " : "hello "));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(call(low), transcribed("hello "));
}

TEST_F(TranscribePcm, ARecognizerReplacedDuringADecodeLivesUntilTheDecodeEnds) {
  accept_eula();
  load();
  auto& state = app_.state<engine::AppState>();
  // A weak pointer watches the first recognizer without owning it; a shared one would keep it
  // alive and the last check could never pass.
  std::weak_ptr<engine::Recognizer> first;
  {
    std::lock_guard guard(state.recognizer_lock);
    first = state.recognizer;
  }
  // Five seconds of audio make it likely that the decode is still running when `load()` replaces
  // the recognizer. The overlap is not forced, and the text is the same whichever recognizer the
  // call picks up.
  auto decoding = std::async(std::launch::async, [&] { return call(pcm(tone(kLowTone, 5))); });
  load();
  EXPECT_EQ(decoding.get(), transcribed("hello "));
  // By now the state holds the second recognizer and the decode has ended, so nothing may still
  // own the first.
  EXPECT_TRUE(first.expired());
}

// ---- Long recordings in pieces ----

// Speech everywhere but one pause of a quiet stretch's length at `pause` seconds; the cut it
// should give.
std::pair<std::vector<float>, std::size_t> with_pause_at(double seconds, double pause) {
  std::vector<float> audio = tone(kLowTone, seconds);
  // `tone()` runs at its default 16000 Hz, so this offset matches `pause` only while
  // `kDecodeSampleRate` is the same. The pause must end within the audio, as `std::fill` checks no
  // bounds.
  const auto from = static_cast<std::size_t>(pause * kDecodeSampleRate);
  std::fill(audio.begin() + static_cast<std::ptrdiff_t>(from), audio.begin() + static_cast<std::ptrdiff_t>(from + kQuietStretch), 0.0f);
  // The expected cut is the middle of the pause, which leaves half of the silence on either side.
  return {audio, from + kQuietStretch / 2};
}

TEST(PieceEnds, EachPieceEndsInTheQuietestStretchOfItsLastSeconds) {
  const double piece = static_cast<double>(kPieceSamples) / kDecodeSampleRate;
  const auto [paused, cut] = with_pause_at(30, piece - 3);
  // The ends are sample offsets, the last being the recording's size. Audio of up to one full
  // piece, that length included, is not cut.
  EXPECT_EQ(piece_ends(tone(kLowTone, 3)), std::vector<std::size_t>{3 * kDecodeSampleRate});
  EXPECT_EQ(piece_ends(tone(kLowTone, piece)), std::vector<std::size_t>{kPieceSamples});
  EXPECT_EQ(piece_ends(paused), (std::vector<std::size_t>{cut, paused.size()}));
  // A pause before the search span is not taken (the piece would be far shorter than it may be);
  // without a pause in the span, the cut is still inside it.
  const auto [early, outside] = with_pause_at(30, piece - 10);
  const std::vector<std::size_t> without = piece_ends(early);
  // Fatal, because the lines below read the first end.
  ASSERT_EQ(without.size(), 2u);
  EXPECT_NE(without[0], outside);
  EXPECT_GE(without[0], kPieceSamples - kPieceEndSearch);
  EXPECT_LE(without[0], kPieceSamples);
  // A recording at the capture cap: every piece within its bounds, the last ending at the end.
  const std::vector<float> cap = tone(kLowTone, MAX_CAPTURE_SECS);
  const std::vector<std::size_t> ends = piece_ends(cap);
  std::size_t start = 0;
  for (const std::size_t end : ends) {
    EXPECT_LE(end - start, kPieceSamples);
    // Only the last piece may be shorter than the lower bound, since it takes whatever is left.
    if (end != cap.size()) {
      EXPECT_GE(end - start, kPieceSamples - kPieceEndSearch);
    }
    start = end;
  }
  EXPECT_EQ(ends.back(), cap.size());
}

// Words with pauses between them, as speech has: decoded in pieces, batched and more than one batch,
// the text is the one a single stream gives for the whole recording.
TEST(PieceEnds, APieceWiseDecodeGivesTheTextOfOneStream) {
  auto recognizer = engine::create_recognizer(testing::tiny_model(), 1);
  ASSERT_TRUE(recognizer) << recognizer.error();
  std::vector<float> audio;
  // Low and high tones take turns, lasting 0.7 to 1.0 s with pauses of 0.4 to 0.5 s: first 0.7 s
  // low and 0.4 s silence, then 0.8 s high and 0.45 s silence. As no piece exceeds
  // `kPieceSamples`, this length needs at least `kPiecesPerBatch + 1` pieces, hence a second
  // batch.
  for (int i = 0; audio.size() < (kPiecesPerBatch + 1) * kPieceSamples; ++i) {
    audio = joined(joined(audio, tone(i % 2 ? kHighTone : kLowTone, 0.7 + 0.1 * (i % 4))), tone(0, 0.4 + 0.05 * (i % 3)));
  }
  ASSERT_GT(piece_ends(audio).size(), kPiecesPerBatch);
  // The reference text comes straight from the C API, with the whole recording in one stream and
  // no splitting.
  const sherpa::Api& api = (*recognizer)->api();
  const SherpaOnnxOfflineStream* stream = api.create_offline_stream((*recognizer)->handle());
  api.accept_waveform_offline(stream, kDecodeSampleRate, audio.data(), static_cast<std::int32_t>(audio.size()));
  api.decode_offline_stream((*recognizer)->handle(), stream);
  const char* json = api.get_offline_stream_result_as_json(stream);
  auto whole = recognized_text(json);
  // The library owns the JSON, so it is parsed before being released. Both releases come before
  // the assertions, which may leave the test early.
  api.destroy_offline_stream_result_json(json);
  api.destroy_offline_stream(stream);
  ASSERT_TRUE(whole) << whole.error();
  // Makes sure the reference holds real words; two empty texts would also be equal.
  ASSERT_NE(whole->find("hello world hello"), std::string::npos) << *whole;

  auto pieces = decode_samples(*recognizer, audio);
  ASSERT_TRUE(pieces) << pieces.error();
  EXPECT_EQ(*pieces, *whole);
}

}  // namespace
}  // namespace quorel
