#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "result.h"

// What the pinned recognition library ends the whole process on, found before it is handed the
// files. Its NeMo transducer path calls exit() inside create for a token table it does not like or
// encoder metadata it misses, and exit() or an escaping ONNX Runtime error at decode for a
// normalisation it does not know or inputs of the wrong shape. Reading an ONNX file's metadata and
// graph signature needs no model load: the protobuf is scanned and its large fields are skipped.
namespace quorel::sherpa {

// One graph input or output: its ONNX element type (1 float, 6 int32, 7 int64) and its dimensions,
// a fixed size or none for a symbolic one.
struct TensorSignature {
  std::string name;
  std::int32_t elem_type = 0;
  std::vector<std::optional<std::int64_t>> dims;
};

struct OnnxSignature {
  std::map<std::string, std::string> metadata;
  std::vector<TensorSignature> inputs;
  std::vector<TensorSignature> outputs;
};

// Reads the metadata and the graph's inputs and outputs; a file that is not a complete ONNX
// protobuf (truncated, garbage) is an error. Blocking; reads little beyond the headers of fields.
Result<OnnxSignature> read_onnx_signature(const std::filesystem::path& file);

struct TransducerFiles {
  std::filesystem::path encoder;
  std::filesystem::path decoder;
  std::filesystem::path joiner;
  std::filesystem::path tokens;
};

// Passes when the library's NeMo transducer path will take these files without ending the process,
// configured with `feature_dim` and no model type of its own. The error names the file and the fault.
Status check_transducer_model(const TransducerFiles& files, std::int32_t feature_dim);

}  // namespace quorel::sherpa
