// What the soak knows of one simulated instrument's registers: for each register the values it
// may hold now. A write reported as done fixes the value; a write reported as failed may or may
// not have reached the register, and may still reach it for a while (the instrument can be
// working through requests queued behind a late reply, on this or an earlier connection), so
// its value stays possible until a later confirmed value makes it impossible.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace soak {

using Clock = std::chrono::steady_clock;

class RegisterTruth {
  public:
    // How long after a failed call its request may still be carried out by the instrument.
    explicit RegisterTruth(Clock::duration horizon) : horizon_(horizon) {}

    // The power-on value, as the state file handed to the simulator gives it.
    void define(std::uint16_t word, std::uint16_t value);

    // Values the register may hold; empty when anything goes (see forget).
    std::vector<std::uint16_t> possible(std::uint16_t word) const;
    bool mayHold(std::uint16_t word, std::uint16_t value) const;
    bool anything(std::uint16_t word) const;

    // A call that started at 'started' reported this write done, or this read's value.
    void confirmed(std::uint16_t word, std::uint16_t value, Clock::time_point started);
    // A call that ended at 'ended' failed, and its write may or may not land.
    void uncertain(std::uint16_t word, std::uint16_t value, Clock::time_point ended);
    // A call that ended at 'ended' may have changed the register in ways not worth modelling.
    void forget(std::uint16_t word, Clock::time_point ended);

    // Whether a write that may still land is outstanding on the register at 'now'.
    bool unsettled(std::uint16_t word, Clock::time_point now) const;

  private:
    struct Pending {
        std::optional<std::uint16_t> value;  // nullopt: any value
        Clock::time_point failedAt;
    };
    struct Register {
        std::uint16_t current = 0;
        std::vector<Pending> pending;
    };

    Register& at(std::uint16_t word) { return registers_[word & 0x7FFF]; }
    const Register* find(std::uint16_t word) const;

    Clock::duration horizon_;
    std::map<std::uint16_t, Register> registers_;
};

}  // namespace soak
