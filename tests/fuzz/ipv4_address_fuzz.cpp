// Fuzzes the address text parser against a second, independent reading of the one accepted form:
// four dot-separated decimal octets of one to three digits, each at most 255, nothing else, and
// not 255.255.255.255. The two must agree on every input, and on the address. The tools' own
// reading (tools/common, which leaves 255.255.255.255 to its callers) must agree with both.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ethernet/ipv4_address.h"
#include "text_numbers.h"

namespace {

bool referenceParse(const std::string& text, std::uint32_t* address) {
    std::uint32_t value = 0;
    std::size_t at = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (at >= text.size() || text[at] != '.') return false;
            ++at;
        }
        std::size_t digits = 0;
        unsigned octet = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 4) {
            octet = octet * 10 + static_cast<unsigned>(text[at] - '0');
            ++at;
            ++digits;
        }
        if (digits == 0 || digits > 3 || octet > 255) return false;
        value = value << 8 | octet;
    }
    if (at != text.size() || value == 0xFFFFFFFFu) return false;
    *address = value;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The parser reads C strings: the text ends at the first zero byte.
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string asRead(text.c_str());
    std::uint32_t expected = 0;
    std::uint32_t parsed = 0x5A5A5A5A;
    const bool reference = referenceParse(asRead, &expected);
    const bool accepted = qv::parseIpv4Address(text.c_str(), &parsed);
    if (accepted != reference || (accepted && parsed != expected)) {
        std::fprintf(stderr, "invariant broken: \"%s\" parsed as %d/%08x, expected %d/%08x\n",
                     asRead.c_str(), accepted, parsed, reference, expected);
        std::abort();
    }
    const auto tools = qvtools::parseDotted(asRead);
    const bool toolsAccepted = tools && *tools != qvtools::kBroadcastAddress;
    if (toolsAccepted != accepted || (accepted && *tools != parsed)) {
        std::fprintf(stderr, "the tools read \"%s\" otherwise: %d/%08x, the library %d/%08x\n",
                     asRead.c_str(), toolsAccepted, tools.value_or(0), accepted, parsed);
        std::abort();
    }
    return 0;
}
