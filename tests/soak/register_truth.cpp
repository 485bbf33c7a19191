/*
 * Keeps, for each register, one confirmed value and a list of failed writes that may still show
 * up. uncertain() and forget() append to that list and only confirmed() prunes it. The queries
 * read both parts through find(), which does not create an entry, whereas at() does.
 */
#include "register_truth.h"

#include <algorithm>

namespace soak {

void RegisterTruth::define(std::uint16_t word, std::uint16_t value) { at(word) = {value, {}}; }

const RegisterTruth::Register* RegisterTruth::find(std::uint16_t word) const {
    // Bit 15 is masked off here and in at(), so 0x8003 and 0x0003 name the same register.
    const auto it = registers_.find(word & 0x7FFF);
    return it == registers_.end() ? nullptr : &it->second;
}

std::vector<std::uint16_t> RegisterTruth::possible(std::uint16_t word) const {
    const Register* reg = find(word);
    // A register that was never mentioned counts as holding zero.
    if (reg == nullptr) return {0};
    std::vector<std::uint16_t> values = {reg->current};
    for (const Pending& pending : reg->pending) {
        // One forgotten write empties the whole list, so mayHold asks anything() first.
        if (!pending.value) return {};
        values.push_back(*pending.value);
    }
    return values;
}

bool RegisterTruth::anything(std::uint16_t word) const {
    const Register* reg = find(word);
    return reg != nullptr && std::any_of(reg->pending.begin(), reg->pending.end(),
                                         [](const Pending& p) { return !p.value; });
}

bool RegisterTruth::mayHold(std::uint16_t word, std::uint16_t value) const {
    if (anything(word)) return true;
    const auto values = possible(word);
    return std::find(values.begin(), values.end(), value) != values.end();
}

void RegisterTruth::confirmed(std::uint16_t word, std::uint16_t value, Clock::time_point started) {
    Register& reg = at(word);
    reg.current = value;
    // A failed write that was given up long enough before this call began has landed (and
    // was overwritten or is this value) or never will; the others may still land.
    auto settled = [&](const Pending& pending) {
        // With a 10 s horizon, a write that failed at 100 s is dropped by a call started at 110 s,
        // but kept at 109 s unless its value equals the confirmed one.
        return pending.failedAt + horizon_ <= started || pending.value == value;
    };
    reg.pending.erase(std::remove_if(reg.pending.begin(), reg.pending.end(), settled),
                      reg.pending.end());
}

void RegisterTruth::uncertain(std::uint16_t word, std::uint16_t value, Clock::time_point ended) {
    at(word).pending.push_back({value, ended});
}

void RegisterTruth::forget(std::uint16_t word, Clock::time_point ended) {
    at(word).pending.push_back({std::nullopt, ended});
}

bool RegisterTruth::unsettled(std::uint16_t word, Clock::time_point now) const {
    const Register* reg = find(word);
    if (reg == nullptr) return false;
    return std::any_of(reg->pending.begin(), reg->pending.end(),
                       [&](const Pending& p) { return p.failedAt + horizon_ > now; });
}

}  // namespace soak
