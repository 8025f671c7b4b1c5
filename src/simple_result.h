#pragma once

#include <optional>
#include <string>

namespace quorel {

// The answer of a command that either did its work or says why not.
struct SimpleResult {
  bool success = false;
  std::optional<std::string> error;
};

}  // namespace quorel
