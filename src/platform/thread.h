#pragma once

#include <cstddef>
#include <functional>

#include "result.h"

// Threads as the operating system sees them.
namespace quorel::platform {

// Names the calling thread for debuggers and `top -H`; the system keeps at most 15 bytes of it.
void name_this_thread(const char* name);

// Runs `work` on a new thread named `name` whose stack holds `stack_bytes`, and waits for it to end.
// Fails with the system's text when no such thread can be made; `work` has not run then.
Status run_on_thread_with_stack(std::size_t stack_bytes, const char* name, const std::function<void()>& work);

}  // namespace quorel::platform
