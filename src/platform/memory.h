#pragma once

// How the process's heap treats a short burst of very large allocations, such as a library copying
// a model of hundreds of megabytes between buffers while it builds its sessions, and what it keeps
// once they are freed.
namespace quorel::platform {

// Hands the free memory the heap still holds back to the system. A recording's buffers are tens of
// megabytes, allocated on several threads and below the size at which the heap maps a block by
// itself, so once freed they stay resident in the heap of each thread until they are given back.
void give_back_free_heap();

// While one lives, every block of a megabyte or more gets a mapping of its own, so it goes back to
// the system the moment it is freed instead of staying in the heap beside the next copy; that keeps
// the peak near what is alive at once. When it ends, blocks of a few megabytes come from the heap
// again (as they would by then anyway), so buffers the program makes again and again reuse memory
// rather than fault in fresh pages each time, and whatever freed memory the heap still holds is
// given back. It touches the whole process, so only one long load should hold it at a time.
class LargeLoadHeap {
 public:
  LargeLoadHeap();
  ~LargeLoadHeap();
  LargeLoadHeap(const LargeLoadHeap&) = delete;
  LargeLoadHeap& operator=(const LargeLoadHeap&) = delete;
};

}  // namespace quorel::platform
