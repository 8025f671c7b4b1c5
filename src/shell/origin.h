#pragma once

#include <string>
#include <string_view>

// Where our own page lives: the views show it, the IPC scheme serves it and answers only it.
namespace quorel::shell {

inline constexpr std::string_view kOrigin = "quorel://localhost";

// Our own page, and nothing else, lives under this prefix.
inline bool is_own_address(const char* uri) {
  return uri != nullptr && std::string_view(uri).starts_with(std::string(kOrigin) + "/");
}

}  // namespace quorel::shell
