/*
 * Performs one access and words its log text; a write's reply echoes the value sent, whatever the
 * register then holds.
 */
#include "register_access.h"

#include "hex.h"

namespace qvsim {

AccessResult performAccess(RegisterFile& registers, bool isWrite, std::uint16_t word,
                           std::uint16_t value) {
    AccessResult result;
    if (isWrite) {
        const auto outcome = registers.write(word, value);
        result.replyValue = value;
        result.description = "write word=" + hexWord(word) + " value=" + hexWord(value);
        // Uses the index reported by the write itself, since a separate read could already see
        // another connection's change.
        if (outcome.effect == RegisterFile::WriteEffect::Apply) {
            result.applyLine = "apply index=" + std::to_string(outcome.compatibleIndex) +
                               " value=" + hexWord(value);
        }
    } else {
        result.replyValue = registers.read(word);
        result.description = "read word=" + hexWord(word) + " value=" + hexWord(result.replyValue);
    }
    return result;
}

}  // namespace qvsim
