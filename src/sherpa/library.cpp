/*
 * Turns the recognition library's exported C functions into one table of function pointers that
 * the rest of the program calls through. The first caller of api() has load_api() open the file in
 * the program's own folder, resolve_all() fill the table, and the finished copy stored in a static
 * behind a mutex. Later callers get a pointer to that same copy.
 */
#include "sherpa/library.h"

#include <mutex>
#include <optional>
#include <string>

#include "platform/autostart.h"
#include "platform/shared_library.h"

namespace quorel::sherpa {
namespace {

Status resolve_all(const platform::SharedLibrary& library, Api& api) {
  // The braces run all nine lookups before the loop looks at a result, so a failure reports the
  // first missing call in table order and leaves the table partly filled.
  for (Status resolved : {library.bind("SherpaOnnxCreateOfflineRecognizer", api.create_offline_recognizer),
                          library.bind("SherpaOnnxDestroyOfflineRecognizer", api.destroy_offline_recognizer),
                          library.bind("SherpaOnnxCreateOfflineStream", api.create_offline_stream),
                          library.bind("SherpaOnnxDestroyOfflineStream", api.destroy_offline_stream),
                          library.bind("SherpaOnnxAcceptWaveformOffline", api.accept_waveform_offline),
                          library.bind("SherpaOnnxDecodeOfflineStream", api.decode_offline_stream),
                          library.bind("SherpaOnnxDecodeMultipleOfflineStreams", api.decode_multiple_offline_streams),
                          library.bind("SherpaOnnxGetOfflineStreamResultAsJson", api.get_offline_stream_result_as_json),
                          library.bind("SherpaOnnxDestroyOfflineStreamResultJson", api.destroy_offline_stream_result_json)}) {
    if (!resolved) return resolved;
  }
  return {};
}

}  // namespace

Result<Api> load_api(const std::filesystem::path& folder) {
  const std::filesystem::path path = folder / kLibraryFile;
  const std::string failed = "speech recognition library " + path.string() + " cannot be used: ";
  auto library = platform::SharedLibrary::open(path);
  if (!library) return fail(failed + library.error());
  Api api{};
  if (auto resolved = resolve_all(*library, api); !resolved) return fail(failed + resolved.error());
  // Reached only once all calls are resolved; the returned table holds bare addresses into the
  // library.
  library->keep();
  return api;
}

Result<const Api*> api() {
  static std::mutex lock;
  static std::optional<Api> loaded;
  std::lock_guard guard(lock);
  if (!loaded) {
    auto program = platform::running_executable();
    if (!program) return fail("speech recognition library: " + program.error());
    auto found = load_api(program->parent_path());
    if (!found) return fail(found.error());
    loaded = *found;
  }
  // The stored table is not replaced once set, so this pointer stays valid after the lock is
  // released.
  return &*loaded;
}

}  // namespace quorel::sherpa
