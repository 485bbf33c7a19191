// The exported operations under test behind one calling shape, so that tables of cases can name
// them: every call takes the instance, the caller's word (readers) and the new value (changers).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qvconnector.h"

namespace opstest {

enum class Op {
    IpReader,
    MaskReader,
    GatewayReader,
    MacReader,
    BoardIdReader,
    FirmwareReader,
    CompatibleReader,
    IpChanger,
    MaskChanger,
    GatewayChanger,
    CompatibleChanger,
};

struct Operation {
    Op op;
    const char* name;
    // Width in bits of the caller's word for readers; 0 for changers.
    int wordBits;
    // The network changers pause 100 ms after each of their two writes.
    bool pauses;
    // Calls the export. A reader gets a word of its width that starts as the low bits of *word
    // and is copied back into *word afterwards; a changer is passed `argument`.
    bool (*call)(ConnectorInstance* instance, std::uint64_t* word, std::uint32_t argument);

    bool isReader() const { return wordBits != 0; }
    // `value` cut to the width of the caller's word.
    std::uint64_t truncate(std::uint64_t value) const;
};

const Operation& operation(Op op);
const std::vector<Operation>& allOperations();

// A pattern that no operation would store by chance.
constexpr std::uint64_t kSentinel = 0xA5C3A5C3A5C3A5C3ULL;

}  // namespace opstest
