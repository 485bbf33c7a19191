/*
 * Lets tests drive exports with different word types through one function pointer. The export is a
 * template argument, so each adapter is a plain function that fits Operation::call. Tests walk the
 * whole table or look up a row by its Op.
 */
#include "operation_table.h"

#include <stdexcept>

namespace opstest {
namespace {

// Copies back even after a failure, so tests can see what a failed read left behind. The copy
// zero-extends: an untouched 16-bit sentinel returns as 0xA5C3, which is why callers compare with
// truncate().
template <typename Word, QvBool (*Reader)(ConnectorInstance*, Word*)>
bool callReader(ConnectorInstance* instance, std::uint64_t* word, std::uint32_t) {
    Word value = static_cast<Word>(*word);
    const bool ok = Reader(instance, &value) != 0;
    *word = value;
    return ok;
}

// Ignores the word pointer, so a changer leaves all 64 bits as they were.
template <QvBool (*Changer)(ConnectorInstance*, std::uint32_t)>
bool callChanger(ConnectorInstance* instance, std::uint64_t*, std::uint32_t argument) {
    return Changer(instance, argument) != 0;
}

// A reader's width must match its adapter's Word, because truncate() relies on it.
const std::vector<Operation> kOperations = {
    {Op::IpReader, "ipReader", 32, false, callReader<std::uint32_t, qvconnector_ipReader>},
    {Op::MaskReader, "maskReader", 32, false, callReader<std::uint32_t, qvconnector_maskReader>},
    {Op::GatewayReader, "gatewayReader", 32, false,
     callReader<std::uint32_t, qvconnector_gatewayReader>},
    {Op::MacReader, "MACAddrReader", 64, false,
     callReader<std::uint64_t, qvconnector_MACAddrReader>},
    {Op::BoardIdReader, "boardIdReader", 16, false,
     callReader<std::uint16_t, qvconnector_boardIdReader>},
    {Op::FirmwareReader, "boardFwRev", 16, false,
     callReader<std::uint16_t, qvconnector_boardFwRev>},
    {Op::CompatibleReader, "compatibleModeIpReader", 32, false,
     callReader<std::uint32_t, qvconnector_compatibleModeIpReader>},
    {Op::IpChanger, "ipChanger", 0, true, callChanger<qvconnector_ipChanger>},
    {Op::MaskChanger, "maskChanger", 0, true, callChanger<qvconnector_maskChanger>},
    {Op::GatewayChanger, "gatewayChanger", 0, true, callChanger<qvconnector_gatewayChanger>},
    {Op::CompatibleChanger, "compatibleModeIpChanger", 0, false,
     callChanger<qvconnector_compatibleModeIpChanger>},
};

}  // namespace

std::uint64_t Operation::truncate(std::uint64_t value) const {
    // Shifting a 64-bit value by 64 is undefined, so full width bypasses the mask.
    return wordBits >= 64 ? value : value & ((std::uint64_t{1} << wordBits) - 1);
}

const Operation& operation(Op op) {
    for (const Operation& candidate : kOperations) {
        if (candidate.op == op) return candidate;
    }
    throw std::logic_error("operation missing from the table");
}

const std::vector<Operation>& allOperations() { return kOperations; }

}  // namespace opstest
