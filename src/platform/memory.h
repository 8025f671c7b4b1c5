#pragma once

#include <condition_variable>
#include <cstddef>
#include <limits>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

// How the process's heap treats a short burst of very large allocations, such as a library copying
// a model of hundreds of megabytes between buffers while it builds its sessions, and what it keeps
// once they are freed.
namespace quorel::platform {

// While one lives, the heap's freed pages go back to the system every few tens of milliseconds, so
// the blocks a load frees do not stay beside the next copy: that keeps the peak near what is alive
// at once. Blocks up to where glibc's mapping threshold settles come from the heap meanwhile, so a
// block freed and the next one made reuse the same pages rather than fault in fresh ones (mapping
// every block of a megabyte or more kept the peak as low, but made the load slower than the
// library's own, bench/README.md). When it ends, whatever freed memory the heap still holds is
// given back; the thresholds stay. It touches the whole process, so only one long load should hold
// it at a time.
class LargeLoadHeap {
 public:
  LargeLoadHeap();
  ~LargeLoadHeap();
  LargeLoadHeap(const LargeLoadHeap&) = delete;
  LargeLoadHeap& operator=(const LargeLoadHeap&) = delete;

 private:
  std::mutex lock_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread trimmer_;
};

// Gives back to the system every freed page the process's heaps still hold, the threads' heaps
// too: glibc keeps freed blocks below its mapping threshold for reuse, however long the process
// then stays idle.
void release_free_memory();

// Pages mapped for one block alone, and given back to the system when it is unmapped. nullptr when
// the system has none to give.
void* map_pages(std::size_t bytes) noexcept;
void unmap_pages(void* block, std::size_t bytes) noexcept;

// For a recording's samples: tens of megabytes grown and freed on whichever thread holds them (the
// sound server's callbacks, a command's task). From the heap, such a block would stay with that
// thread's heap once freed: glibc gives back the top of a thread's heap only when a free finds more
// than the trim threshold there, which after a model load is the size of a whole thread's heap, and
// release_free_memory cannot reach those tops (a 24 MB vector grown on a thread kept 32 MiB resident
// after it was freed and the heap trimmed). Each block here is mapped for itself, so freeing it
// gives it back at once, whichever thread made it.
template <class T>
struct PageAllocator {
  using value_type = T;

  PageAllocator() = default;
  template <class U>
  PageAllocator(const PageAllocator<U>& /*other*/) noexcept {}

  T* allocate(std::size_t count) {
    if (count > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    void* block = map_pages(count * sizeof(T));
    if (block == nullptr) throw std::bad_alloc();
    return static_cast<T*>(block);
  }
  void deallocate(T* block, std::size_t count) noexcept { unmap_pages(block, count * sizeof(T)); }

  template <class U>
  bool operator==(const PageAllocator<U>& /*other*/) const noexcept {
    return true;
  }
};

template <class T>
using PagedVector = std::vector<T, PageAllocator<T>>;

}  // namespace quorel::platform
