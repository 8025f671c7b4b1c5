/*
 * Checks that a speech model's files are examined before the recognizer loads them, and that each
 * refusal carries an exact message. One group reads the signature of a single ONNX file, whole or
 * damaged; the other passes a complete set of four files to check_transducer_model. The input is a
 * tiny generated model in several variants, or a scratch copy with one file replaced. In the case
 * tables an empty error means the model must be accepted.
 */
#include "sherpa/model_check.h"

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "files.h"
#include "tiny_model.h"

namespace quorel::sherpa {
namespace {

using testing::ScratchDir;
using testing::tiny_model;
using testing::write_bytes;

// The order is positional: encoder, decoder, joiner, tokens. The file names matter too, since the
// expected errors begin with them.
TransducerFiles files_in(const std::filesystem::path& dir) {
  return {dir / "encoder.int8.onnx", dir / "decoder.int8.onnx", dir / "joiner.int8.onnx", dir / "tokens.txt"};
}

TEST(OnnxSignature, ReadsMetadataAndPositionalSignatureWithoutLoading) {
  auto encoder = read_onnx_signature(tiny_model() / "encoder.int8.onnx");
  ASSERT_TRUE(encoder) << encoder.error();
  EXPECT_EQ(encoder->metadata.at("model_type"), "EncDecRNNTBPEModel");
  // Metadata values are text, even numbers. This 2 leaves out the blank, which is why the token
  // tables below need three lines.
  EXPECT_EQ(encoder->metadata.at("vocab_size"), "2");
  ASSERT_EQ(encoder->inputs.size(), 2u);
  EXPECT_EQ(encoder->inputs[0].name, "audio_signal");
  EXPECT_EQ(encoder->inputs[0].elem_type, 1);
  ASSERT_EQ(encoder->inputs[0].dims.size(), 3u);
  EXPECT_FALSE(encoder->inputs[0].dims[0]);  // symbolic batch
  EXPECT_EQ(encoder->inputs[0].dims[1], 80);
  EXPECT_EQ(encoder->inputs[1].elem_type, 7);

  auto joiner = read_onnx_signature(tiny_model() / "joiner.int8.onnx");
  ASSERT_TRUE(joiner) << joiner.error();
  ASSERT_EQ(joiner->outputs.size(), 1u);
  EXPECT_EQ(joiner->outputs[0].dims.back(), 8);
}

TEST(OnnxSignature, DamagedFilesAreErrorsNotCrashes) {
  ScratchDir dir("quorel-model-check");
  const std::string good = testing::read_bytes(tiny_model() / "encoder.int8.onnx");
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  // Losing one byte must be noticed as surely as losing half. Zero bytes get another message,
  // because an empty protobuf message is valid and merely has no graph.
  const Case cases[] = {
      {"truncated inside the graph", good.substr(0, good.size() / 2), "encoder.int8.onnx: not a complete ONNX model (damaged or truncated)"},
      {"cut by one byte", good.substr(0, good.size() - 1), "encoder.int8.onnx: not a complete ONNX model (damaged or truncated)"},
      {"garbage", std::string(4096, '\xA7'), "encoder.int8.onnx: not a complete ONNX model (damaged or truncated)"},
      {"empty", "", "encoder.int8.onnx: not an ONNX model (no graph)"},
  };
  for (const Case& c : cases) {
    write_bytes(dir.path() / "encoder.int8.onnx", c.bytes);
    auto read = read_onnx_signature(dir.path() / "encoder.int8.onnx");
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error(), c.error) << c.name;
  }
  auto missing = read_onnx_signature(dir.path() / "absent.onnx");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "absent.onnx: No such file or directory");
}

// Every model the library would end the process on, created or decoded, is refused by name.
TEST(TransducerCheck, RefusesWhatTheLibraryWouldDieOn) {
  struct Case {
    const char* variant;
    std::string error;  // empty: accepted
  };
  // The url in the encoder's metadata decides which joiner fits. A TDT joiner puts durations after
  // the token logits, so 3 logits for 3 tokens are too few, while without a TDT url 8 are too
  // many. In the feature case the 64 cannot come from the 80 passed below, so the argument did not
  // decide it.
  const Case cases[] = {
      {"tdt", ""},
      {"rnnt", ""},
      {"no-vocab-size", "encoder.int8.onnx: metadata \"vocab_size\" is missing"},
      {"no-pred-hidden", "encoder.int8.onnx: metadata \"pred_hidden\" is missing"},
      {"no-model-type", "encoder.int8.onnx: metadata \"model_type\" is missing"},
      {"tdt-url-rnnt-joiner", "joiner.int8.onnx: gives 3 logits, a TDT model needs more than the 3 tokens (durations follow them)"},
      {"rnnt-url-tdt-joiner",
       "joiner.int8.onnx: gives 8 logits, the 3 tokens need exactly that many (the encoder's url does not name a TDT model)"},
      {"bad-normalize-type", "encoder.int8.onnx: normalize_type \"sometimes\" is not one the recognizer knows (per_feature, NA)"},
      {"feat-dim-mismatch", "encoder.int8.onnx: takes 80 features per frame, the recognizer computes 64"},
      {"int64-targets", "decoder.int8.onnx: input 0 (targets) is int64, the recognizer passes int32"},
  };
  for (const Case& c : cases) {
    auto checked = check_transducer_model(files_in(tiny_model(c.variant)), 80);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << c.variant << ": " << checked.error();
    } else {
      // An accepted bad model ends the test here, since there would be no error to read.
      ASSERT_FALSE(checked) << c.variant;
      EXPECT_EQ(checked.error(), c.error) << c.variant;
    }
  }
}

// The encoder's input is fixed at 80, so if the 128 were used the model would be refused, as in
// the feature mismatch above.
TEST(TransducerCheck, FeatureSizeComesFromMetadataOrConfiguration) {
  // The good model declares feat_dim 80 itself, so a different configured size does not matter.
  EXPECT_TRUE(check_transducer_model(files_in(tiny_model()), 128));
}

TEST(TransducerCheck, TokenTablesTheLibraryRejects) {
  ScratchDir dir("quorel-model-check");
  // The other three files are good and stay the same, so a refusal can only be due to the table
  // written for the case.
  testing::copy_tiny_model("tdt", dir.path());
  struct Case {
    const char* name;
    const char* tokens;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"as generated", "\u2581hello 0\n\u2581world 1\n<blk> 2\n", ""},
      {"windows line ends and padding", "  \u2581hello 0\r\n\u2581world\t1 \r\n<blk> 2\r\n", ""},
      {"lone id is the space token", "0\n\u2581world 1\n<blk> 2\n", ""},
      {"ids not from zero", "\u2581hello 3\n\u2581world 1\n<blk> 2\n", "tokens.txt: the ids are not 0 to 2"},
      {"no blank", "\u2581hello 0\n\u2581world 1\n<unk> 2\n", "tokens.txt: has no <blk> token"},
      {"blank not last", "<blk> 0\n\u2581hello 1\n\u2581world 2\n", "tokens.txt: <blk> is not the last token"},
      {"one line too many", "\u2581hello 0\n\u2581world 1\n\u2581again 2\n<blk> 3\n",
       "tokens.txt: has 4 tokens, the encoder's vocab_size 2 needs 3"},
      {"one line short", "\u2581hello 0\n<blk> 1\n", "tokens.txt: has 2 tokens, the encoder's vocab_size 2 needs 3"},
      {"gap in the ids", "\u2581hello 0\n\u2581world 5\n<blk> 2\n", "tokens.txt: the ids are not 0 to 2"},
      {"id repeated", "\u2581hello 0\n\u2581world 0\n<blk> 2\n", "tokens.txt line 2: the id 0 appears twice"},
      {"symbol repeated", "\u2581hello 0\n\u2581hello 1\n<blk> 2\n", "tokens.txt line 2: the symbol \"\u2581hello\" appears twice"},
      {"three fields", "\u2581hello there 0\n\u2581world 1\n<blk> 2\n", "tokens.txt line 1: expected a symbol and an id"},
      {"id not a number", "\u2581hello zero\n\u2581world 1\n<blk> 2\n", "tokens.txt line 1: the id \"zero\" is not a number"},
      {"negative id", "\u2581hello -1\n\u2581world 1\n<blk> 2\n", "tokens.txt line 1: the id \"-1\" is not a number"},
      {"empty line", "\u2581hello 0\n\n\u2581world 1\n<blk> 2\n", "tokens.txt line 2: empty line"},
      {"empty file", "", "tokens.txt: no tokens"},
  };
  for (const Case& c : cases) {
    write_bytes(dir.path() / "tokens.txt", c.tokens);
    auto checked = check_transducer_model(files_in(dir.path()), 80);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << c.name << ": " << checked.error();
    } else {
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace quorel::sherpa
