#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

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

}  // namespace quorel::platform
