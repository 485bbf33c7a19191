/*
 * Builds the address in one left-to-right pass over the text and stores it only once the whole
 * text is accepted, so a refusal leaves the caller's value untouched.
 */
#include "ethernet/ipv4_address.h"

namespace qv {

bool parseIpv4Address(const char* text, std::uint32_t* hostOrderAddress) {
    if (text == nullptr || hostOrderAddress == nullptr) return false;
    std::uint32_t address = 0;
    const char* cursor = text;
    for (int part = 0; part < 4; ++part) {
        if (part > 0 && *cursor++ != '.') return false;
        unsigned octet = 0;
        int digits = 0;
        while (*cursor >= '0' && *cursor <= '9') {
            if (++digits > 3) return false;
            octet = octet * 10 + static_cast<unsigned>(*cursor++ - '0');
        }
        if (digits == 0 || octet > 255) return false;
        address = (address << 8) | octet;
    }
    // The cursor must have reached the terminator, which refuses a fifth part or a trailing space.
    if (*cursor != '\0' || address == 0xFFFFFFFFu) return false;
    *hostOrderAddress = address;
    return true;
}

}  // namespace qv
