#include "platform/memory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <chrono>
#include <cstddef>

namespace quorel::platform {
namespace {

// glibc's own ceiling for the size at which it maps a block by itself; after the first large
// free it moves its threshold up towards it, so this is where a long-running process ends up.
constexpr int kSettledThreshold = static_cast<int>(4 * 1024 * 1024 * sizeof(long));
// Often enough that a load copying hundreds of megabytes between buffers never holds more than a
// few of its freed blocks at once; a trim of a heap of large blocks takes well under a millisecond.
constexpr auto kTrimInterval = std::chrono::milliseconds(50);

}  // namespace

LargeLoadHeap::LargeLoadHeap() {
  // Set rather than left to glibc: its threshold moves with every large free, and a block it maps
  // by itself costs fresh page faults each time instead of reusing the heap's pages. Setting it
  // stops glibc from moving the trim threshold along (to twice the mapping one), so that is set too:
  // at its default of 128 KiB every large free at the heap's top gave the pages back, and the next
  // decode's buffers faulted them in afresh.
  ::mallopt(M_MMAP_THRESHOLD, kSettledThreshold);
  ::mallopt(M_TRIM_THRESHOLD, 2 * kSettledThreshold);
  trimmer_ = std::thread([this] {
    std::unique_lock lock(lock_);
    while (!done_) {
      release_free_memory();
      wake_.wait_for(lock, kTrimInterval, [this] { return done_; });
    }
  });
}

LargeLoadHeap::~LargeLoadHeap() {
  {
    std::lock_guard guard(lock_);
    done_ = true;
  }
  wake_.notify_one();
  trimmer_.join();
  release_free_memory();
}

void release_free_memory() { ::malloc_trim(0); }

void* map_pages(std::size_t bytes) noexcept {
  // A block of nothing still gets a page of its own, so every block has an address to unmap.
  void* block = ::mmap(nullptr, bytes == 0 ? 1 : bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return block == MAP_FAILED ? nullptr : block;
}

void unmap_pages(void* block, std::size_t bytes) noexcept { ::munmap(block, bytes == 0 ? 1 : bytes); }

}  // namespace quorel::platform
