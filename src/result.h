#pragma once

#include <string>

#include <tl/expected.hpp>

namespace quorel {

// A value or the human-readable error text that explains why there is none.
template <class T>
using Result = tl::expected<T, std::string>;

using Status = Result<void>;

inline tl::unexpected<std::string> fail(std::string text) { return tl::unexpected<std::string>(std::move(text)); }

}  // namespace quorel
