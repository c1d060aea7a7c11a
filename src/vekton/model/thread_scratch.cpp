#include "vekton/model/thread_scratch.h"

#include <pthread.h>

#include <atomic>
#include <new>

namespace norvalis::detail {

namespace {

// Releases a list of storages on the thread that owned them.
void releaseAll(void* head) {
  for (auto* node = static_cast<ScratchNode*>(head); node != nullptr;) {
    ScratchNode* next = node->next;
    node->release(node);
    node = next;
  }
}

// The key whose value on a thread is the head of its storages. It is made when the library
// loads, so that no thread's first lease takes memory for it; the thread's end (only with a
// non-null value) releases its list. At static destruction the destroying thread, which gets
// no such call, releases its own, and no storage is kept after.
pthread_key_t gKey{};
std::atomic<bool> gKept{false};

struct KeyLifetime {
  KeyLifetime() { gKept.store(pthread_key_create(&gKey, &releaseAll) == 0, std::memory_order_release); }
  ~KeyLifetime() {
    if (!gKept.exchange(false, std::memory_order_acq_rel)) return;
    void* head = pthread_getspecific(gKey);
    pthread_setspecific(gKey, nullptr);
    pthread_key_delete(gKey);
    releaseAll(head);
  }
  KeyLifetime(const KeyLifetime&) = delete;
  KeyLifetime& operator=(const KeyLifetime&) = delete;
} gKeyLifetime;

}  // namespace

bool keepThreadScratch(ScratchNode* node) {
  if (!gKept.load(std::memory_order_acquire)) return false;
  node->next = static_cast<ScratchNode*>(pthread_getspecific(gKey));
  // The C library may take memory for a thread's first value of a later key.
  if (pthread_setspecific(gKey, node) != 0) {
    if (!gKept.load(std::memory_order_acquire)) return false;
    throw std::bad_alloc();
  }
  return true;
}

}  // namespace norvalis::detail
