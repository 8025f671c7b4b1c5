#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace quorel::testing {

// An environment variable as one test wants it, put back as it was when this goes, so that what a
// test sets never reaches the next one.
class ScopedEnv {
 public:
  // Sets `name` to `value`, or unsets it for no value.
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* was = std::getenv(name)) saved_ = was;
    assign(value);
  }
  ~ScopedEnv() { assign(saved_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void assign(const std::optional<std::string>& value) const {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace quorel::testing
