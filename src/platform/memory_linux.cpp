#include "platform/memory.h"

#include <malloc.h>

#include <cstddef>

namespace quorel::platform {
namespace {

// glibc's own ceiling for the size at which it maps a block by itself; after the first large
// free it moves its threshold up towards it, so this is where a long-running process ends up.
constexpr int kSettledThreshold = static_cast<int>(4 * 1024 * 1024 * sizeof(long));
constexpr int kLoadThreshold = 1 << 20;

}  // namespace

void give_back_free_heap() { ::malloc_trim(0); }

LargeLoadHeap::LargeLoadHeap() { ::mallopt(M_MMAP_THRESHOLD, kLoadThreshold); }

LargeLoadHeap::~LargeLoadHeap() {
  ::mallopt(M_MMAP_THRESHOLD, kSettledThreshold);
  give_back_free_heap();
}

}  // namespace quorel::platform
