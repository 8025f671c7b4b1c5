#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <utility>

#include "result.h"

namespace quorel::platform {

// A shared library loaded while the program runs, with every symbol it needs bound at once, so a
// library that cannot work is refused here rather than at its first call. Unloaded when dropped,
// unless kept.
class SharedLibrary {
 public:
  // The loader's own text on failure (a missing file, not a library, a missing dependency).
  static Result<SharedLibrary> open(const std::filesystem::path& path);

  SharedLibrary(SharedLibrary&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  SharedLibrary& operator=(SharedLibrary&&) = delete;
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;
  ~SharedLibrary();

  // The address the library exports as `name`.
  Result<void*> symbol(const std::string& name) const;

  // Points `call` at the function the library exports as `name`, typed as the caller declares it.
  template <class Call>
  Status bind(const std::string& name, Call& call) const {
    auto address = symbol(name);
    if (!address) return fail(address.error());
    call = reinterpret_cast<Call>(*address);
    return {};
  }

  // Leaves the library loaded until the process ends: libraries that start threads or register
  // handlers cannot be unloaded safely.
  void keep() { handle_ = nullptr; }

 private:
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  void* handle_;
};

// The API that `load` binds, loaded once for the process, on the first call: every later call
// answers that first outcome, and a failed load is not tried again.
template <class Api>
Result<const Api*> load_once(Status (*load)(Api&)) {
  static std::once_flag once;
  static Status outcome;
  static Api api{};
  std::call_once(once, [load] { outcome = load(api); });
  if (!outcome) return fail(outcome.error());
  return &api;
}

}  // namespace quorel::platform
