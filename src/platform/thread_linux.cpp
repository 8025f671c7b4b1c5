/*
 * Runs one piece of work on a POSIX thread with a chosen stack size and blocks the caller until it
 * ends, so the thread lends a bigger or smaller stack rather than concurrency.
 */
#include <pthread.h>

#include <cstring>
#include <string>

#include "platform/thread.h"

namespace quorel::platform {

void name_this_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

Status run_on_thread_with_stack(std::size_t stack_bytes, const char* name, const std::function<void()>& work) {
  // Lives on the caller's stack; the join below keeps it valid while the thread reads it.
  struct Job {
    const char* name;
    const std::function<void()>* work;
  } job{name, &work};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, stack_bytes);
  pthread_t thread{};
  const int created = pthread_create(
      &thread, &attributes,
      [](void* data) -> void* {
        const auto* me = static_cast<Job*>(data);
        name_this_thread(me->name);
        (*me->work)();
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attributes);
  if (created != 0) return fail(std::strerror(created));
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace quorel::platform
