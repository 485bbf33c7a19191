// qvsim processes for the benchmarks, all on addresses of 127.77.0.0/16, so that a benchmark run
// touches one documented block of the loopback network: 127.77.0.x for the single-instance cases,
// 127.77.1.x and up for the instances on their own threads.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace qvbench {

// The address of benchmark simulator `index` (0 to 64515).
std::string benchAddress(int index);

class BenchSim {
  public:
    // Starts qvsim on benchAddress(index) with the further arguments and waits for it to listen.
    BenchSim(int index, const std::vector<std::string>& args);
    bool running() const { return running_; }
    const std::string& address() const { return address_; }
    const std::string& failure() const { return failure_; }

  private:
    std::string address_;
    std::string failure_;
    bool running_ = false;
    std::unique_ptr<qvtest::ChildProcess> child_;
};

}  // namespace qvbench
