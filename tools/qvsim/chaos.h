// Chaos mode: a seeded mix of every reply fault, drawn afresh for each request, so that a host
// library can be soaked against a hostile instrument and a failing run repeated exactly.
#pragma once

#include <cstddef>
#include <cstdint>

#include "faults.h"

namespace qvsim {

struct ChaosSettings {
    bool enabled = false;
    std::uint64_t seed = 0;
    double rate = 0.2;      // share of requests whose reply misbehaves
    int maxDelayMs = 3000;  // longest pause a late or split reply takes
};

// Where a request stands, which alone decides its faults: the same seed and the same sequence
// of connections and requests give the same faults whatever the timing.
struct RequestPosition {
    std::size_t instrument = 0;    // index under --count
    bool command = false;          // command port (else frame port)
    std::uint64_t connection = 0;  // 1-based, in the order this instrument's port accepted them
    int request = 0;               // 1-based register request of that connection
};

class Chaos {
  public:
    explicit Chaos(const ChaosSettings& settings) : settings_(settings) {}

    bool enabled() const { return settings_.enabled; }

    // The faults for one reply of replySize bytes; none for most requests.
    ActiveFaults forRequest(const RequestPosition& position, std::size_t replySize) const;

  private:
    ChaosSettings settings_;
};

}  // namespace qvsim
