#pragma once

namespace quorel::platform {

// Logical processors this process may run on (its CPU affinity, so a `taskset` limit counts); at
// least 1.
unsigned available_processors();

}  // namespace quorel::platform
