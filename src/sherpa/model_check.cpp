/*
 * Decides whether a token table and three ONNX files fit the recognizer before the library is
 * given them, because the library may end the process on input it does not accept. Each ONNX file
 * is streamed through a small protobuf scan that keeps the graph's inputs, outputs and metadata
 * and passes over everything else, so the weights are not held in memory. The transducer check
 * then compares these signatures with the token table, the encoder's metadata and the caller's
 * feature count. It stops at the first mismatch with a text that starts with the file's name.
 */
#include "sherpa/model_check.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <set>
#include <sstream>
#include <string_view>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl.h>

#include "platform/file.h"

namespace quorel::sherpa {
namespace {

using google::protobuf::io::CodedInputStream;
using google::protobuf::io::FileInputStream;

// Field numbers of onnx.proto that the scan follows.
constexpr std::uint32_t kModelGraph = 7;
constexpr std::uint32_t kModelMetadataProps = 14;
constexpr std::uint32_t kGraphInput = 11;
constexpr std::uint32_t kGraphOutput = 12;
// Field numbers count only within their own message, so the same 1 stands for a name, a tensor
// type, an element type or a dimension, depending on which reader is active.
constexpr std::uint32_t kValueInfoName = 1;
constexpr std::uint32_t kValueInfoType = 2;
constexpr std::uint32_t kTypeTensorType = 1;
constexpr std::uint32_t kTensorElemType = 1;
constexpr std::uint32_t kTensorShape = 2;
constexpr std::uint32_t kShapeDim = 1;
constexpr std::uint32_t kDimValue = 1;
constexpr std::uint32_t kEntryKey = 1;
constexpr std::uint32_t kEntryValue = 2;

// Element type codes the checks know by name; a tensor with another code is still read, and
// describe_type() then shows its number.
constexpr std::int32_t kFloat = 1;
constexpr std::int32_t kInt32 = 6;
constexpr std::int32_t kInt64 = 7;

enum WireType : std::uint32_t { varint = 0, fixed64 = 1, length_delimited = 2, fixed32 = 5 };

// A protobuf scan over a file whose size is known, so a length that runs past the end is caught
// even where a skip is done by seeking.
class Scan {
 public:
  // Keeps a reference to the stream, which must outlive the scan; `size` is the whole file's size,
  // not the current message's.
  Scan(CodedInputStream& in, std::int64_t size) : in_(in), size_(size) {}

  // Calls on_field(number, wire_type) for every field up to the current limit or the end of the
  // file. on_field reads the field's value (with the helpers below) or returns false to skip it.
  template <class OnField>
  bool fields(OnField on_field) {
    for (;;) {
      const std::uint32_t tag = in_.ReadTag();
      // Zero is the end of the message or the file; a literal zero tag is damage.
      if (tag == 0) return in_.ConsumedEntireMessage() && in_.CurrentPosition() <= size_;
      // A tag packs the field number above three bits of wire type: 58 gives number 7 and type 2,
      // the model's graph as a length-delimited field.
      const std::uint32_t number = tag >> 3;
      const std::uint32_t wire = tag & 7;
      if (number == 0) return false;
      if (wire == length_delimited) {
        std::uint32_t length = 0;
        // The length is read here for every length-delimited field, whether it is kept or skipped.
        // Holding it to the bytes left in the file, which is opened with a bound of INT_MAX, also
        // keeps the later casts to int in range.
        if (!in_.ReadVarint32(&length) || length > remaining()) return false;
        pending_ = length;
      } else if (wire != varint && wire != fixed64 && wire != fixed32) {
        return false;  // groups: ONNX has none
      }
      // A callback that reads the value must set this to true, otherwise skip() would run a second
      // time over bytes already used. Returning false from the callback ends the whole scan as
      // failed.
      bool consumed = false;
      if (!on_field(number, wire, consumed)) return false;
      if (!consumed && !skip(wire)) return false;
    }
  }

  // Reads the current length-delimited field as a nested message with `body`, which must use
  // up exactly its bytes.
  template <class Body>
  bool within(Body body) {
    // The length has to be taken from pending_ before the body runs, since each length-delimited
    // field inside overwrites it.
    const auto limit = in_.PushLimit(static_cast<int>(pending_));
    // Bytes left before the limit mean the body stopped early, which counts as damage. The limit
    // is restored on failure as well as success.
    const bool ok = body() && in_.BytesUntilLimit() == 0;
    in_.PopLimit(limit);
    return ok;
  }

  // For callers that handle the nested fields in a lambda; readers that call fields() themselves,
  // such as read_graph(), go through within() instead.
  template <class OnField>
  bool message(OnField on_field) {
    return within([&] { return fields(on_field); });
  }

  // Both helpers read at the current position and check no wire type, so the callback must have
  // seen a length-delimited field before text() and a varint before number().
  bool text(std::string& out) { return in_.ReadString(&out, static_cast<int>(pending_)); }
  bool number(std::uint64_t& out) { return in_.ReadVarint64(&out); }

 private:
  std::int64_t remaining() const { return size_ - in_.CurrentPosition(); }

  // A varint has to be decoded to find where it ends, whereas a length-delimited value is jumped
  // over by its known length; this is how large weights are passed without being copied.
  bool skip(std::uint32_t wire) {
    std::uint64_t ignored64 = 0;
    std::uint32_t ignored32 = 0;
    switch (wire) {
      case varint:
        return in_.ReadVarint64(&ignored64);
      case fixed64:
        return in_.ReadLittleEndian64(&ignored64);
      case fixed32:
        return in_.ReadLittleEndian32(&ignored32);
      default:
        return in_.Skip(static_cast<int>(pending_));
    }
  }

  CodedInputStream& in_;
  std::int64_t size_;
  // Length of the length-delimited field last announced by fields(); valid only until the next
  // such field is met.
  std::uint32_t pending_ = 0;
};

// Appends one entry per dimension in file order, because the position is what the checks use. A
// dimension without a fixed value, such as a named batch size, becomes an empty optional: a shape
// of batch, 80, time is read as none, 80, none, and its rank is still 3.
bool read_dims(Scan& scan, std::vector<std::optional<std::int64_t>>& dims) {
  return scan.fields([&](std::uint32_t number, std::uint32_t wire, bool& consumed) {
    if (number != kShapeDim || wire != length_delimited) return true;
    consumed = true;
    std::optional<std::int64_t> dim;
    const bool ok = scan.message([&](std::uint32_t n, std::uint32_t w, bool& used) {
      if (n != kDimValue || w != varint) return true;
      used = true;
      std::uint64_t value = 0;
      if (!scan.number(value)) return false;
      // Protobuf stores a negative int64 as its 64-bit two's complement pattern, so the cast
      // brings the sign back.
      dim = static_cast<std::int64_t>(value);
      return true;
    });
    dims.push_back(dim);
    return ok;
  });
}

// Follows value info to type to tensor type, and there takes the element type and the shape. A
// value that is not a tensor, or has no shape, is no error here: its dims stay empty, and
// check_tensors() refuses it where a rank is required.
bool read_value_info(Scan& scan, TensorSignature& tensor) {
  return scan.fields([&](std::uint32_t number, std::uint32_t wire, bool& consumed) {
    if (wire != length_delimited) return true;
    if (number == kValueInfoName) {
      consumed = true;
      return scan.text(tensor.name);
    }
    if (number != kValueInfoType) return true;
    consumed = true;
    return scan.message([&](std::uint32_t n, std::uint32_t w, bool& used) {
      if (n != kTypeTensorType || w != length_delimited) return true;
      used = true;
      return scan.message([&](std::uint32_t tn, std::uint32_t tw, bool& tensor_used) {
        if (tn == kTensorElemType && tw == varint) {
          tensor_used = true;
          std::uint64_t type = 0;
          if (!scan.number(type)) return false;
          tensor.elem_type = static_cast<std::int32_t>(type);
          return true;
        }
        if (tn == kTensorShape && tw == length_delimited) {
          tensor_used = true;
          return scan.within([&] { return read_dims(scan, tensor.dims); });
        }
        return true;
      });
    });
  });
}

// A graph's inputs and outputs; its nodes and weights are skipped unread.
bool read_graph(Scan& scan, OnnxSignature& signature) {
  return scan.fields([&](std::uint32_t number, std::uint32_t wire, bool& consumed) {
    if (wire != length_delimited || (number != kGraphInput && number != kGraphOutput)) return true;
    consumed = true;
    TensorSignature tensor;
    // Each field fills a fresh tensor, appended in file order, so an index into inputs or outputs
    // is the position by which the recognizer addresses it.
    if (!scan.within([&] { return read_value_info(scan, tensor); })) return false;
    (number == kGraphInput ? signature.inputs : signature.outputs).push_back(std::move(tensor));
    return true;
  });
}

std::string system_error(int code) { return std::strerror(code); }

// A token table is a line per token: the real one is about 100 KB, so megabytes mean a wrong file.
constexpr std::uint64_t kMaxTokensBytes = 8ULL << 20;
// A protobuf cannot be larger than 2 GiB, so neither can an ONNX model without external data.
constexpr std::uint64_t kMaxOnnxBytes = INT_MAX;

// The whole of a small regular file; anything else is refused before it is read.
Result<std::string> read_bounded(const std::filesystem::path& path, std::uint64_t max_bytes) {
  // The bound is applied when the file is opened and again to the running total below, so at most
  // max_bytes are kept in memory.
  auto fd = platform::open_regular_for_reading(path, max_bytes);
  if (!fd) return fail(fd.error());
  std::string out;
  char block[65536];
  for (;;) {
    const long got = platform::read_some(fd->get(), block, sizeof block);
    if (got < 0) return fail(system_error(errno));
    if (got == 0) return out;
    // A file that grows while it is read is held to the bound too.
    if (out.size() + static_cast<std::size_t>(got) > max_bytes) return fail("grew past " + std::to_string(max_bytes) + " bytes while read");
    out.append(block, static_cast<std::size_t>(got));
  }
}

// A whole decimal number without sign, space or anything else, as the library's atoi() reads the
// values of well-formed files.
std::optional<std::int64_t> plain_number(std::string_view text) {
  std::int64_t value = 0;
  // Twelve characters cannot overflow an int64, and callers narrow the range further. The
  // full-length comparison below refuses trailing text such as "12a"; from_chars refuses a leading
  // plus or blank by itself but accepts a minus, hence the separate test. Leading zeros pass, so
  // "007" gives 7.
  if (text.empty() || text.size() > 12) return std::nullopt;
  auto [end, fault] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (fault != std::errc() || end != text.data() + text.size() || text.front() == '-') return std::nullopt;
  return value;
}

std::string describe_type(std::int32_t type) {
  switch (type) {
    case kFloat:
      return "float";
    case kInt32:
      return "int32";
    case kInt64:
      return "int64";
    default:
      return "element type " + std::to_string(type);
  }
}

// What one tensor position must look like. `role` only serves the error text; an empty `rank`
// leaves the number of dimensions unchecked.
struct Expect {
  const char* role;
  std::int32_t type;
  std::optional<std::size_t> rank;
};

// The inputs or outputs the library passes or reads by position.
Status check_tensors(const std::string& file, const char* kind, const std::vector<TensorSignature>& have,
                     std::initializer_list<Expect> want) {
  // Only too few tensors is an error; those beyond the wanted list are left unexamined. Passing
  // this also lets the caller index the wanted positions without a further size check.
  if (have.size() < want.size()) {
    return fail(file + ": has " + std::to_string(have.size()) + " " + kind + "s, the recognizer needs " +
                std::to_string(want.size()));
  }
  std::size_t index = 0;
  for (const Expect& expect : want) {
    const TensorSignature& tensor = have[index];
    if (tensor.elem_type != expect.type) {
      return fail(file + ": " + kind + " " + std::to_string(index) + " (" + expect.role + ") is " +
                  describe_type(tensor.elem_type) + ", the recognizer passes " + describe_type(expect.type));
    }
    // A tensor whose file gives no shape counts as having 0 dimensions and fails here whenever a
    // rank is wanted.
    if (expect.rank && tensor.dims.size() != *expect.rank) {
      return fail(file + ": " + kind + " " + std::to_string(index) + " (" + expect.role + ") has " +
                  std::to_string(tensor.dims.size()) + " dimensions, the recognizer uses " + std::to_string(*expect.rank));
    }
    ++index;
  }
  return {};
}

// `count` is the number of distinct ids; `blank_id` stays empty when no line names "<blk>".
struct Tokens {
  std::size_t count = 0;
  std::optional<std::int64_t> blank_id;
};

// The library's reader takes "symbol id" or a lone id (the space token) per line and ends the
// process on anything else; its table must map ids 0..count-1 one to one.
Result<Tokens> read_tokens(const std::filesystem::path& path) {
  const std::string file = path.filename().string();
  auto text = read_bounded(path, kMaxTokensBytes);
  if (!text) return fail(file + ": " + text.error());
  std::istringstream in(*text);
  std::set<std::string> symbols;
  std::set<std::int64_t> ids;
  Tokens tokens;
  std::string line;
  std::size_t line_number = 0;
  while (std::getline(in, line)) {
    ++line_number;
    const std::string where = file + " line " + std::to_string(line_number);
    constexpr const char* space = " \t\n\r\f\v";
    const auto first = line.find_first_not_of(space);
    if (first == std::string::npos) return fail(where + ": empty line");
    // Trimming also drops the carriage return of a CRLF file. A final newline adds no line for
    // getline(), but a blank line after it is refused above.
    const std::string trimmed = line.substr(first, line.find_last_not_of(space) - first + 1);
    std::istringstream fields(trimmed);
    std::vector<std::string> parts;
    for (std::string part; fields >> part;) parts.push_back(part);
    if (parts.size() > 2) return fail(where + ": expected a symbol and an id");
    // A line "5" alone maps the space symbol to id 5. Splitting at blanks means a two-part line
    // can never yield that symbol, so two lone ids clash as a duplicate.
    const std::string symbol = parts.size() == 2 ? parts[0] : " ";
    const auto id = plain_number(parts.back());
    if (!id || *id > INT32_MAX) return fail(where + ": the id \"" + parts.back() + "\" is not a number");
    if (!symbols.insert(symbol).second) return fail(where + ": the symbol \"" + symbol + "\" appears twice");
    if (!ids.insert(*id).second) return fail(where + ": the id " + std::to_string(*id) + " appears twice");
    if (symbol == "<blk>") tokens.blank_id = *id;
  }
  tokens.count = ids.size();
  if (tokens.count == 0) return fail(file + ": no tokens");
  // The ids are distinct and not negative, so comparing the largest with the count is enough to
  // prove there is no gap: ids 0, 1, 3 give a count of 3 and a largest id of 3 instead of 2.
  if (*ids.rbegin() != static_cast<std::int64_t>(tokens.count) - 1) {
    return fail(file + ": the ids are not 0 to " + std::to_string(tokens.count - 1));
  }
  return tokens;
}

// Holds references only, so the file name and the map must outlive it.
struct Metadata {
  const std::string& file;
  const std::map<std::string, std::string>& values;

  // An empty value is treated like an absent key, so optional keys left blank fall back to the
  // same path as missing ones.
  const std::string* find(const char* key) const {
    auto found = values.find(key);
    return found == values.end() || found->second.empty() ? nullptr : &found->second;
  }

  // Accepts 1 to INT32_MAX; a missing or empty key gets its own message, apart from a malformed
  // one.
  Result<std::int64_t> positive(const char* key) const {
    const std::string* text = find(key);
    if (text == nullptr) return fail(file + ": metadata \"" + key + "\" is missing");
    auto value = plain_number(*text);
    if (!value || *value <= 0 || *value > INT32_MAX) {
      return fail(file + ": metadata \"" + key + "\" is \"" + *text + "\", not a positive whole number");
    }
    return *value;
  }
};

}  // namespace

// Scans the model in one pass and accepts its fields in whatever order they come. It proves only
// that the file is well formed at the levels it enters and has a graph; whether the tensors suit
// the recognizer is left to check_transducer_model().
Result<OnnxSignature> read_onnx_signature(const std::filesystem::path& path) {
  const std::string file = path.filename().string();
  auto fd = platform::open_regular_for_reading(path, kMaxOnnxBytes);
  if (!fd) return fail(file + ": " + fd.error());
  const auto size = platform::file_size(fd->get());
  if (!size) return fail(file + ": " + system_error(errno));
  OnnxSignature signature;
  bool graph_seen = false;
  // The descriptor, the stream and the coded reader are declared in the order they depend on each
  // other, so they are destroyed in reverse and none outlives what it reads from.
  FileInputStream stream(fd->get());
  CodedInputStream in(&stream);
  Scan scan(in, static_cast<std::int64_t>(*size));
  const bool ok = scan.fields([&](std::uint32_t number, std::uint32_t wire, bool& consumed) {
    if (wire != length_delimited) return true;
    if (number == kModelGraph) {
      consumed = true;
      graph_seen = true;
      return scan.within([&] { return read_graph(scan, signature); });
    }
    if (number == kModelMetadataProps) {
      consumed = true;
      std::string key;
      std::string value;
      const bool read = scan.message([&](std::uint32_t n, std::uint32_t w, bool& used) {
        if (w != length_delimited || (n != kEntryKey && n != kEntryValue)) return true;
        used = true;
        return scan.text(n == kEntryKey ? key : value);
      });
      // A key that appears twice keeps its last value, and an entry without a value is stored as
      // empty text.
      signature.metadata[key] = value;
      return read;
    }
    return true;
  });
  if (!ok) return fail(file + ": not a complete ONNX model (damaged or truncated)");
  // An empty file ends the scan without a fault, so only this test turns it away.
  if (!graph_seen) return fail(file + ": not an ONNX model (no graph)");
  return signature;
}

// Reads all four files first, then goes from the encoder's metadata to the tokens, and last to the
// tensors of encoder, decoder and joiner. The order matters: vocab_size must be validated before
// it is compared with the token count and the joiner's width, and each tensor list is checked for
// size before it is indexed.
Status check_transducer_model(const TransducerFiles& files, std::int32_t feature_dim) {
  auto tokens = read_tokens(files.tokens);
  if (!tokens) return fail(tokens.error());
  auto encoder = read_onnx_signature(files.encoder);
  if (!encoder) return fail(encoder.error());
  auto decoder = read_onnx_signature(files.decoder);
  if (!decoder) return fail(decoder.error());
  auto joiner = read_onnx_signature(files.joiner);
  if (!joiner) return fail(joiner.error());

  const std::string encoder_file = files.encoder.filename().string();
  const std::string tokens_file = files.tokens.filename().string();
  const Metadata meta{encoder_file, encoder->metadata};

  // With no model type configured, the library picks its path from this value and exits on an
  // unknown one; only this one is known to take the NeMo transducer path.
  const std::string* model_type = meta.find("model_type");
  if (model_type == nullptr) return fail(encoder_file + ": metadata \"model_type\" is missing");
  if (*model_type != "EncDecRNNTBPEModel") {
    return fail(encoder_file + ": model_type \"" + *model_type + "\" is not a NeMo transducer (EncDecRNNTBPEModel)");
  }
  auto vocab_size = meta.positive("vocab_size");
  if (!vocab_size) return fail(vocab_size.error());
  for (const char* key : {"subsampling_factor", "pred_rnn_layers", "pred_hidden"}) {
    if (auto value = meta.positive(key); !value) return fail(value.error());
  }
  // Optional, but when present it must be a plain number: "0" passes, while "true" and "-1" are
  // refused.
  if (const std::string* giga = meta.find("is_giga_am"); giga != nullptr && !plain_number(*giga)) {
    return fail(encoder_file + ": metadata \"is_giga_am\" is \"" + *giga + "\", not a whole number");
  }
  // The model's own feat_dim, when given, replaces the caller's count: with 80 passed in and 128
  // in the metadata, the encoder's input is compared with 128.
  std::int64_t features = feature_dim;
  if (meta.find("feat_dim") != nullptr) {
    auto value = meta.positive("feat_dim");
    if (!value) return fail(value.error());
    features = *value;
  }
  const std::string* normalize = meta.find("normalize_type");
  if (normalize != nullptr && *normalize != "NA" && *normalize != "per_feature") {
    return fail(encoder_file + ": normalize_type \"" + *normalize + "\" is not one the recognizer knows (per_feature, NA)");
  }

  // The blank is the last token, and the table holds exactly the vocabulary plus the blank.
  if (!tokens->blank_id) return fail(tokens_file + ": has no <blk> token");
  // read_tokens() has already proved the ids run from 0 without gaps, so count - 1 is the last
  // one. With a vocab_size of 1024 the table needs 1025 tokens, and the blank must have id 1024.
  if (*tokens->blank_id != static_cast<std::int64_t>(tokens->count) - 1) {
    return fail(tokens_file + ": <blk> is not the last token");
  }
  if (static_cast<std::int64_t>(tokens->count) != *vocab_size + 1) {
    return fail(tokens_file + ": has " + std::to_string(tokens->count) + " tokens, the encoder's vocab_size " +
                std::to_string(*vocab_size) + " needs " + std::to_string(*vocab_size + 1));
  }

  if (auto checked = check_tensors(encoder_file, "input", encoder->inputs,
                                   {{"features", kFloat, 3}, {"feature lengths", kInt64, 1}});
      !checked) {
    return checked;
  }
  const auto& feature_dims = encoder->inputs[0].dims;
  // Index 1 exists because the rank was just checked to be 3. A dimension without a fixed size
  // cannot be compared and is let through.
  if (feature_dims[1] && *feature_dims[1] != features) {
    return fail(encoder_file + ": takes " + std::to_string(*feature_dims[1]) + " features per frame, the recognizer computes " +
                std::to_string(features));
  }
  if (auto checked = check_tensors(encoder_file, "output", encoder->outputs, {{"encoder frames", kFloat, 3}}); !checked) {
    return checked;
  }
  // Tested by hand because an Expect entry names a single type and this output may have either of
  // two. The size test comes first so that a model with one output is not indexed past its end.
  if (encoder->outputs.size() < 2 || (encoder->outputs[1].elem_type != kInt32 && encoder->outputs[1].elem_type != kInt64)) {
    return fail(encoder_file + ": output 1 (frame lengths) must be int32 or int64");
  }

  const std::string decoder_file = files.decoder.filename().string();
  // The four inputs are checked by position, so a decoder with the same tensors in another order
  // is refused where types or ranks differ. The two states share one role name and are told apart
  // in the message by their index.
  if (auto checked = check_tensors(decoder_file, "input", decoder->inputs,
                                   {{"targets", kInt32, 2}, {"target lengths", kInt32, 1}, {"state", kFloat, 3}, {"state", kFloat, 3}});
      !checked) {
    return checked;
  }
  // Output 1 (lengths) is read by nobody; the states go back in as the next call's inputs.
  if (decoder->outputs.size() < 4) {
    return fail(decoder_file + ": has " + std::to_string(decoder->outputs.size()) + " outputs, the recognizer needs 4");
  }
  for (std::size_t index : {0, 2, 3}) {
    if (decoder->outputs[index].elem_type != kFloat) {
      return fail(decoder_file + ": output " + std::to_string(index) + " is " + describe_type(decoder->outputs[index].elem_type) +
                  ", the recognizer reads float");
    }
  }

  const std::string joiner_file = files.joiner.filename().string();
  // The decoder output's rank is left open, as is that of the logits below; only their element
  // types are checked here.
  if (auto checked = check_tensors(joiner_file, "input", joiner->inputs, {{"encoder frame", kFloat, 3}, {"decoder output", kFloat, std::nullopt}});
      !checked) {
    return checked;
  }
  if (auto checked = check_tensors(joiner_file, "output", joiner->outputs, {{"logits", kFloat, std::nullopt}}); !checked) {
    return checked;
  }
  const auto& logit_dims = joiner->outputs[0].dims;
  // The rank was not checked, so the shape may be empty and must be tested before back() is used.
  // A last dimension without a fixed size is refused, since the width comparisons below need a
  // number.
  if (logit_dims.empty() || !logit_dims.back() || *logit_dims.back() <= 0) {
    return fail(joiner_file + ": the last dimension of its output must be a fixed size");
  }
  const std::int64_t width = *logit_dims.back();
  // The vocabulary plus the blank, which equals the token count checked above.
  const std::int64_t classes = *vocab_size + 1;
  // The library takes a model for TDT exactly when the metadata's url names it so.
  const std::string* url = meta.find("url");
  const bool tdt = url != nullptr && url->find("tdt") != std::string::npos;
  // With 1025 classes a TDT joiner of width 1030 passes, its last 5 logits being durations, while
  // a width of 1025 would leave no room for them.
  if (tdt && width <= classes) {
    return fail(joiner_file + ": gives " + std::to_string(width) + " logits, a TDT model needs more than the " +
                std::to_string(classes) + " tokens (durations follow them)");
  }
  // Without "tdt" in the url the same width of 1030 is refused and only 1025 passes. The match is
  // case-sensitive, and a missing url counts as not TDT.
  if (!tdt && width != classes) {
    return fail(joiner_file + ": gives " + std::to_string(width) + " logits, the " + std::to_string(classes) +
                " tokens need exactly that many (the encoder's url does not name a TDT model)");
  }
  return {};
}

}  // namespace quorel::sherpa
