// Heap allocations made by the process so far (global operator new is
// replaced in allocation_counter.cc), so that benchmarks can report what
// their measured loop allocates.
#ifndef BENCH_ALLOCATION_COUNTER_H_
#define BENCH_ALLOCATION_COUNTER_H_

#include <cstdint>

namespace keelmark_bench {

int64_t AllocationCount();

}  // namespace keelmark_bench

#endif  // BENCH_ALLOCATION_COUNTER_H_
