// The global allocation functions of this suite's executable, over the seam of failing_new.h.

#include <dlfcn.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "failing_new.h"

namespace norvalis::testing::detail {

// Consults the seam before touching memory, so an armed failure wins over a real allocation. A
// request for zero bytes is raised to one, so that new of size zero still gets a distinct,
// non-null pointer.
inline void* allocate(std::size_t n, std::size_t align) noexcept {
  if (AllocationSeam::shouldFail()) return nullptr;
  if (n == 0) n = 1;
  // The plain and nothrow forms pass an alignment of 0, which always takes this path; malloc
  // already meets any alignment up to that of std::max_align_t.
  if (align <= alignof(std::max_align_t)) return std::malloc(n);
  // aligned_alloc takes a size that is a multiple of the alignment, so the size is rounded up: n =
  // 100 with align = 64 gives (163 / 64) * 64 = 128 bytes.
  return std::aligned_alloc(align, (n + align - 1) / align * align);
}

}  // namespace norvalis::testing::detail

// The throwing forms turn the seam's null into std::bad_alloc; the nothrow forms below hand the
// null back unchanged.
void* operator new(std::size_t n) {
  if (void* p = norvalis::testing::detail::allocate(n, 0)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = norvalis::testing::detail::allocate(n, 0)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, std::align_val_t a) {
  if (void* p = norvalis::testing::detail::allocate(n, static_cast<std::size_t>(a))) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) {
  if (void* p = norvalis::testing::detail::allocate(n, static_cast<std::size_t>(a))) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return norvalis::testing::detail::allocate(n, 0); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return norvalis::testing::detail::allocate(n, 0);
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return norvalis::testing::detail::allocate(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return norvalis::testing::detail::allocate(n, static_cast<std::size_t>(a));
}
// Every delete form ends in free, because every pointer comes from malloc or aligned_alloc; the
// size and alignment arguments are not needed to release it.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

// The C library takes memory for each destructor of a thread-local object, at the object's
// first use on a thread, and ends the process when it has none. That allocation is one of the
// thread's here, and fails as the C library does.
extern "C" __attribute__((visibility("default"))) int __cxa_thread_atexit_impl(void (*dtor)(void*), void* obj,
                                                                         void* dso) {
  using Register = int (*)(void (*)(void*), void*, void*);
  // Looked up once, on the first registration, as the next definition after this one in the
  // loader's search order.
  static const auto real = reinterpret_cast<Register>(dlsym(RTLD_NEXT, "__cxa_thread_atexit_impl"));
  // shouldFail consumes one count of `skip` here, as any allocation does, so a thread-local
  // object's first use on a targeted thread counts toward the Nth allocation.
  if (norvalis::testing::AllocationSeam::shouldFail() || real == nullptr) {
    std::fputs("Fatal glibc error: failed to register TLS destructor: out of memory\n", stderr);
    std::abort();
  }
  // When the seam lets the registration through, the call is forwarded with its arguments
  // unchanged.
  return real(dtor, obj, dso);
}
