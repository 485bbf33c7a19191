// Counts, on the calling thread only, the system calls a piece of code makes through the C
// library's socket, wait and descriptor functions, and the heap allocations it makes. The
// counting functions are defined in the benchmark program itself, so they stand in for the C
// library's for every caller in the process: the library core, the raw reference and libmodbus.
#pragma once

#include <cstdint>

namespace qvbench {

struct CallCounts {
    std::uint64_t systemCalls = 0;
    std::uint64_t allocations = 0;
};

// Counts between construction and read() on this thread.
class CallCounter {
  public:
    CallCounter();
    ~CallCounter();
    CallCounts read() const;

  private:
    CallCounts start_;
};

}  // namespace qvbench
