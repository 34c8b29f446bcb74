// The replaced global allocation functions that count the heap bytes of a
// measurement.
#include "heap_usage.h"
#include <malloc.h>
#include <cstdlib>
#include <new>

namespace wendax_bench {
namespace {

// Only the thread that runs the benchmark allocates while a measurement runs,
// so plain counters do; the flag keeps the other threads out.
thread_local bool tracking = false;
thread_local long long current = 0;
thread_local long long peak = 0;

void* Allocate(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  if (tracking) {
    current += static_cast<long long>(malloc_usable_size(p));
    if (current > peak) peak = current;
  }
  return p;
}

void Release(void* p) noexcept {
  if (p == nullptr) return;
  if (tracking) current -= static_cast<long long>(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

HeapUsage::HeapUsage() {
  current = 0;
  peak = 0;
  tracking = true;
}

HeapUsage::~HeapUsage() { tracking = false; }

std::size_t HeapUsage::Peak() const { return static_cast<std::size_t>(peak); }

}  // namespace wendax_bench

void* operator new(std::size_t size) { return wendax_bench::Allocate(size); }
void* operator new[](std::size_t size) { return wendax_bench::Allocate(size); }
void operator delete(void* p) noexcept { wendax_bench::Release(p); }
void operator delete[](void* p) noexcept { wendax_bench::Release(p); }
void operator delete(void* p, std::size_t) noexcept {
  wendax_bench::Release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  wendax_bench::Release(p);
}
