// Peak heap usage of a piece of code, for the benchmarks that report bytes.
// The binary replaces the global allocation functions; they only count while
// a `HeapUsage` measurement is running, so the timed loops pay one branch.
#ifndef WENDAX_BENCHMARKS_HEAP_USAGE_H_
#define WENDAX_BENCHMARKS_HEAP_USAGE_H_

#include <cstddef>

namespace wendax_bench {

// Measures the heap of the current thread between construction and `Peak()`:
// the largest amount of memory that was allocated and not yet freed at once,
// counted from the start of the measurement.
class HeapUsage {
 public:
  HeapUsage();
  ~HeapUsage();

  HeapUsage(HeapUsage const&) = delete;
  HeapUsage& operator=(HeapUsage const&) = delete;

  std::size_t Peak() const;
};

}  // namespace wendax_bench

#endif  // WENDAX_BENCHMARKS_HEAP_USAGE_H_
