/*
 * Decides from a seed and a request's position whether its reply misbehaves, and how. forRequest()
 * hashes both into the start of a fresh generator, then draws from it in a fixed order: whether
 * there is a fault at all, a noise seed, the kind of fault and its sizes or pauses. No generator
 * outlives a call, so the order in which requests are asked about does not change their faults.
 * Adding, removing or moving a draw changes what an existing seed produces.
 */
#include "chaos.h"

#include <vector>

namespace qvsim {
namespace {

// splitmix64: a small, well-mixed generator whose whole state is one 64-bit word.
class Random {
  public:
    explicit Random(std::uint64_t seed) : state_(seed) {}

    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }

    // Uniform in [low, high].
    std::uint64_t between(std::uint64_t low, std::uint64_t high) {
        // The + 1 makes high reachable: between(0, 8) takes next() % 9, which gives 0 to 8.
        return low + next() % (high - low + 1);
    }

    // Keeps the top 53 bits, as many as a double holds exactly, and divides by 2 to the 53rd, so
    // the result is at least 0 and below 1.
    double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }

  private:
    std::uint64_t state_;
};

// A new entry is drawn only once it is also in a choice table below, and it needs its own case in
// forRequest(). The order of the tables matters to existing seeds, because the draw is an index
// into them.
enum class Misbehaviour {
    Late,
    Split,
    Short,
    Oversized,
    Duplicate,
    Garbage,
    BadKind,
    BadMarker,
    Silent,
    Close,
    CloseAfter,
};

constexpr Misbehaviour kFrameChoices[] = {
    Misbehaviour::Late,      Misbehaviour::Split,     Misbehaviour::Short,
    Misbehaviour::Oversized, Misbehaviour::Duplicate, Misbehaviour::Garbage,
    Misbehaviour::Silent,    Misbehaviour::Close,     Misbehaviour::CloseAfter,
};
// Frame replies carry no kind byte or marker, so only the command port corrupts those.
constexpr Misbehaviour kCommandChoices[] = {
    Misbehaviour::Late,      Misbehaviour::Split,      Misbehaviour::Short,
    Misbehaviour::Oversized, Misbehaviour::Duplicate,  Misbehaviour::Garbage,
    Misbehaviour::BadKind,   Misbehaviour::BadMarker,  Misbehaviour::Silent,
    Misbehaviour::Close,     Misbehaviour::CloseAfter,
};

// Feeds each part of the position through the generator in turn, so the order of the parts counts:
// connection 1, request 2 is mixed differently from connection 2, request 1.
std::uint64_t mix(std::uint64_t seed, const RequestPosition& position) {
    Random random(seed);
    std::uint64_t value = random.next();
    for (const std::uint64_t part :
         {static_cast<std::uint64_t>(position.instrument), std::uint64_t{position.command},
          position.connection, static_cast<std::uint64_t>(position.request)}) {
        value = Random(value ^ part).next();
    }
    return value;
}

}  // namespace

ActiveFaults Chaos::forRequest(const RequestPosition& position, std::size_t replySize) const {
    ActiveFaults faults;
    // With an empty reply there is nothing to cut or delay, and replySize - 1 below would wrap
    // around.
    if (!settings_.enabled || replySize == 0) return faults;
    Random random(mix(settings_.seed, position));
    // As unit() stays below 1, a rate of 1 lets every request through to the draw below, and a
    // rate of 0 lets none.
    if (random.unit() >= settings_.rate) return faults;

    const Misbehaviour* choices = position.command ? kCommandChoices : kFrameChoices;
    const std::size_t count =
        position.command ? std::size(kCommandChoices) : std::size(kFrameChoices);
    const auto maxDelay = static_cast<std::uint64_t>(settings_.maxDelayMs);
    // Drawn for every kind of fault, used or not, so that the draws after it stay in the same
    // place.
    faults.noiseSeed = static_cast<std::uint32_t>(random.next());
    switch (choices[random.between(0, count - 1)]) {
        case Misbehaviour::Late:
            faults.delayMs = static_cast<int>(random.between(1, maxDelay));
            break;
        case Misbehaviour::Split:
            // A one-byte reply has no inner point to cut at and goes out whole. Otherwise both
            // pieces get at least one byte: a 5-byte reply is cut after byte 1, 2, 3 or 4.
            if (replySize < 2) break;
            faults.splitAt = static_cast<std::size_t>(random.between(1, replySize - 1));
            faults.splitGapMs = static_cast<int>(random.between(1, maxDelay));
            break;
        case Misbehaviour::Short:
            faults.keepBytes = static_cast<std::size_t>(random.between(1, replySize - 1));
            break;
        case Misbehaviour::Oversized:
            faults.extraBytes = static_cast<std::size_t>(random.between(1, 300));
            break;
        case Misbehaviour::Duplicate:
            faults.duplicate = true;
            break;
        case Misbehaviour::Garbage:
            faults.garbageBytes = static_cast<std::size_t>(random.between(1, 8));
            break;
        case Misbehaviour::BadKind:
            faults.badKind = true;
            break;
        case Misbehaviour::BadMarker:
            faults.badMarker = true;
            break;
        case Misbehaviour::Silent:
            faults.silent = true;
            break;
        case Misbehaviour::Close:
            faults.closeBefore = true;
            break;
        case Misbehaviour::CloseAfter:
            faults.closeAfter = true;
            break;
    }
    return faults;
}

}  // namespace qvsim
