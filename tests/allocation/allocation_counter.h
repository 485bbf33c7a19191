// Counts heap allocations made by the code linked into the test while counting is on.
#pragma once

#include <cstddef>

namespace qvtest {

class AllocationCounter {
  public:
    AllocationCounter();  // starts counting from zero
    ~AllocationCounter();
    std::size_t count() const;
};

}  // namespace qvtest
