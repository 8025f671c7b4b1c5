#include "platform/shared_library.h"

#include <dlfcn.h>

namespace quorel::platform {
namespace {

std::string loader_error(const std::string& fallback) {
  const char* text = dlerror();
  return text != nullptr ? std::string(text) : fallback;
}

}  // namespace

Result<SharedLibrary> SharedLibrary::open(const std::filesystem::path& path) {
  dlerror();
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return fail(loader_error(path.string() + ": cannot be loaded"));
  return SharedLibrary(handle);
}

SharedLibrary::~SharedLibrary() {
  if (handle_ != nullptr) dlclose(handle_);
}

Result<void*> SharedLibrary::symbol(const std::string& name) const {
  dlerror();
  void* address = dlsym(handle_, name.c_str());
  // A symbol may be exported with the address null; only the loader's error says it is missing.
  if (const char* text = dlerror(); text != nullptr) return fail(std::string(text));
  if (address == nullptr) return fail(name + " is null");
  return address;
}

}  // namespace quorel::platform
