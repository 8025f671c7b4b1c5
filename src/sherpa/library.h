#pragma once

#include <filesystem>

#include "result.h"
#include "sherpa/c_api.h"

// Loading the recognition library. The program starts without it: the library and ONNX Runtime,
// which it loads in turn, bring hundreds of thousands of symbols to bind, and only a model load
// needs them.
namespace quorel::sherpa {

// The C API's file name; ONNX Runtime lies beside it and is found through the library's own RUNPATH.
inline constexpr const char* kLibraryFile = "libsherpa-onnx-c-api.so";

// Loads kLibraryFile from `folder` and resolves every call of the table. The library stays loaded
// until the process ends. Fails with a text that names the file, or the call it lacks.
Result<Api> load_api(const std::filesystem::path& folder);

// The library beside the running program, loaded by the first call that succeeds; a failed load is
// tried again by the next call. Safe from any thread.
Result<const Api*> api();

}  // namespace quorel::sherpa
