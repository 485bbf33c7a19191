// Fuzzes everything the Ethernet links read from an instrument, through the C interface and the
// real core, with the scripted wire in place of the network: connection outcomes, the probe
// reply, and frame and command replies in both encodings, arriving whole, in pieces, late, never,
// or mixed with stray bytes and the end of the stream.
//
// Beyond what AddressSanitizer and UndefinedBehaviorSanitizer catch, each run checks that
// - every wait the library asks for is within 0 and the longest documented wait (5 s), an open
//   takes at most 12 s and a register access at most 4 s (2 s to bring an out-of-step link back
//   in step, 2 s to send and be answered) on the virtual clock;
// - a successful access is answered by bytes that arrived for its own request, never by the late
//   reply of an earlier one nor by stray bytes, and a value read is the one those bytes carry.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "qvconnector.h"
#include "scripted_wire.h"

namespace {

using qvfuzz::ReceivedByte;
using qvfuzz::ScriptedWire;

constexpr std::uint16_t kFramePort = 6653;
constexpr int kLongestWaitMs = 5000;
constexpr std::int64_t kOpenBoundMs = 12000;
constexpr std::int64_t kAccessBoundMs = 4000;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

void checkWaits(const ScriptedWire& wire) {
    for (const int wait : wire.waits()) {
        if (wait < 0 || wait > kLongestWaitMs) fail("a wait outside 0 to 5 s");
    }
}

bool allForLastRequest(const ScriptedWire& wire, const std::vector<ReceivedByte>& bytes) {
    for (const ReceivedByte& byte : bytes) {
        if (byte.request != wire.lastRequest()) return false;
    }
    return true;
}

void checkedOpen(ConnectorInstance* instance) {
    ScriptedWire& wire = ScriptedWire::instance();
    wire.clearRecords();
    const std::int64_t start = wire.now();
    qvconnector_openConnection(instance, "127.0.0.1");
    if (wire.now() - start > kOpenBoundMs) fail("an open took longer than 12 s");
    checkWaits(wire);
}

void checkedAccess(ConnectorInstance* instance, FuzzedDataProvider& input) {
    ScriptedWire& wire = ScriptedWire::instance();
    const bool write = input.ConsumeBool();
    const auto page = input.ConsumeIntegral<std::uint8_t>();
    const auto address = input.ConsumeIntegralInRange<std::int32_t>(0, 0x7FF);
    std::uint16_t value = input.ConsumeIntegral<std::uint16_t>();
    wire.clearRecords();
    const int requestBefore = wire.lastRequest();
    const std::int64_t start = wire.now();
    const bool ok = qvconnector_accessRegister(instance, write ? 1 : 0, page, address, &value);
    if (wire.now() - start > kAccessBoundMs) fail("a register access took longer than 4 s");
    checkWaits(wire);
    if (!ok) return;

    const qvfuzz::Connection* link = wire.current();
    if (link == nullptr) fail("success on a link that is not connected");
    if (wire.lastRequest() == requestBefore) fail("success without a request");
    const std::vector<ReceivedByte> reply = wire.receivedSinceLastRequest();
    if (!allForLastRequest(wire, reply)) fail("success on bytes that do not answer its request");
    const bool frame = link->port == kFramePort;
    const std::size_t needed = write ? (frame ? 1 : 2) : (frame ? 3 : 4);
    if (reply.size() < needed) fail("success on a reply shorter than its check");
    if (write) {
        if (!frame && (reply[0].value != 0x02 || reply[1].value != 0xBA)) {
            fail("a command write acknowledged by a reply that is not an acknowledgement");
        }
        return;
    }
    const auto low = reply[1].value;
    const auto both = static_cast<std::uint16_t>(low | reply[2].value << 8);
    if (frame) {
        // Byte registers keep only the low byte.
        if (value != both && value != low) fail("a frame read value not made of its reply");
        return;
    }
    if (reply[0].value != 0x03 || reply[3].value != 0xBA) fail("a command read of a bad reply");
    if (value != both) fail("a command read value not made of its reply");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    ScriptedWire& wire = ScriptedWire::instance();
    wire.reset(&input);
    const ConnectorConfig config{QVCONNECTOR_ETHERNET, 0, 0};
    ConnectorInstance* instance = qvconnector_createInstance(&config);
    checkedOpen(instance);
    const int operations = input.ConsumeIntegralInRange(1, 12);
    for (int i = 0; i < operations && input.remaining_bytes() > 0; ++i) {
        switch (input.ConsumeIntegralInRange(0, 15)) {
            case 0:
                checkedOpen(instance);
                break;
            case 1:
                qvconnector_closeConnection(instance);
                break;
            case 2: {
                std::uint32_t ip = 0;
                wire.clearRecords();
                qvconnector_ipReader(instance, &ip);
                checkWaits(wire);
                break;
            }
            default:
                checkedAccess(instance, input);
                break;
        }
    }
    if (input.ConsumeBool()) qvconnector_closeConnection(instance);
    qvconnector_destroyInstance(instance);
    return 0;
}
