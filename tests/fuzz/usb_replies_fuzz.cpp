// Fuzzes the instrument's replies to every USB report, through the C interface and the real
// core, with the platform's USB driver replaced by the scripted one over the emulated instrument
// that qvsim usb runs: replies of the input's bytes on time, late, never, short, long or failing,
// reports the instrument sends unasked (before the open, after a reply, on a timer), on a bulk
// or a polled IN endpoint, and writes that fail, go out short or are never taken.
//
// Beyond what AddressSanitizer and UndefinedBehaviorSanitizer catch (the register area is exactly
// the documented 20 bytes), each run checks that every transfer wait and every operation's time
// on the virtual clock stay within the operation's bound, that an open lists the interfaces once,
// and that a success is made of the reply bytes that came for its own report, none of an earlier
// one nor one the instrument sent unasked before it, nor one another report followed at once,
// with each value built from them.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "qvconnector.h"
#include "scripted_usb.h"

namespace {

using qvfuzz::ReceivedByte;
using qvfuzz::ScriptedUsb;
using qvfuzz::ScriptedWire;

// An exchange out of step (after a failed one, a short reply or an open): it waits for what is
// owed until the late-reply window ends (400 ms, one polling interval and a 10 ms margin), then
// for the pipe to be quiet for one more interval and margin (and 2 ms of the clock's steps),
// then the write and the reply within 100 ms, and after a window that ended with nothing come,
// one more interval and margin for a second report. In step nothing is waited for before the
// write unless something came unasked; a changer is a write and its 100 ms pause. The scripted
// endpoints are polled every 64 ms at most.
constexpr std::int64_t kOperationBoundMs = 400 + 3 * (64 + 10) + 2 + 100;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

// The reply bytes of the last report, when the operation succeeded on at least `needed` of them.
const std::vector<ReceivedByte>& freshReply(std::size_t needed) {
    ScriptedUsb& usb = ScriptedUsb::instance();
    usb.noteTakes();
    // Replies do not name their report: of two that came after the write, neither is taken.
    if (usb.receivedFollowedAtOnce) fail("success on a reply another report followed at once");
    for (const ReceivedByte& byte : usb.received) {
        // One that arrived while the exchange waited cannot be told from its answer; one that
        // arrived before the report went out must have been dropped.
        if (byte.request == qvfuzz::kUnasked) {
            if (usb.strayBeforeWriteTaken) {
                fail("success on a report sent unasked an interval or more before the write");
            }
            continue;
        }
        // The one exception the header names: a report sent unasked while an answer was owed
        // is taken in its place, and that answer then as a later one.
        if (byte.request != usb.lastReport && usb.displaced.count(byte.request) == 0) {
            fail("success on the reply of an earlier report");
        }
    }
    if (usb.received.size() < needed) fail("success on a reply shorter than its value");
    return usb.received;
}

std::uint64_t littleEndian(const std::vector<ReceivedByte>& bytes, int count) {
    std::uint64_t value = 0;
    for (int i = count - 1; i >= 0; --i) value = value << 8 | bytes[i].value;
    return value;
}

void runOperation(ConnectorInstance* instance, FuzzedDataProvider& input) {
    ScriptedUsb& usb = ScriptedUsb::instance();
    usb.received.clear();
    const int reportBefore = usb.lastReport;
    switch (input.ConsumeIntegralInRange(0, 11)) {
        case 0:
        case 1:
        case 2: {
            std::uint32_t value = 0;
            QvBool (*const readers[])(ConnectorInstance*, std::uint32_t*) = {
                qvconnector_ipReader, qvconnector_maskReader, qvconnector_gatewayReader};
            if (readers[input.ConsumeIntegralInRange(0, 2)](instance, &value)) {
                if (value != littleEndian(freshReply(4), 4)) fail("a setting not from its reply");
            }
            break;
        }
        case 3: {
            std::uint64_t mac = 0;
            if (qvconnector_MACAddrReader(instance, &mac)) {
                if (mac != littleEndian(freshReply(6), 6)) fail("a MAC address not from its reply");
            }
            break;
        }
        case 4: {
            std::uint16_t id = 0;
            if (qvconnector_boardIdReader(instance, &id)) freshReply(2);
            break;
        }
        case 5: {
            std::uint16_t revision = 0;
            if (qvconnector_boardFwRev(instance, &revision)) {
                if (revision != freshReply(2)[1].value) fail("a revision not from its reply");
            }
            break;
        }
        case 6: {
            // Exactly the documented area, so that a write past it is caught.
            const std::unique_ptr<std::uint16_t[]> area(new std::uint16_t[10]);
            std::memset(area.get(), 0xAB, 20);
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(area.get());
            if (qvconnector_accessRegister(instance, input.ConsumeIntegral<std::int32_t>(), 0,
                                           input.ConsumeIntegral<std::int32_t>(), area.get())) {
                const std::vector<ReceivedByte>& reply = freshReply(0);
                for (std::size_t i = 0; i < 20; ++i) {
                    const std::uint8_t expected = i < reply.size() ? reply[i].value : 0xAB;
                    if (bytes[i] != expected) fail("the register area is not the reply");
                }
            }
            break;
        }
        case 7:
            if (qvconnector_ipChanger(instance, input.ConsumeIntegral<std::uint32_t>()) &&
                usb.lastReport == reportBefore) {
                fail("a change succeeded without a report");
            }
            break;
        case 8: {
            const std::uint8_t data[2] = {0, 0};
            qvconnector_bootLoader(instance, 0, 0, 0, data);
            break;
        }
        case 9:
            qvconnector_openConnection(instance, nullptr);
            break;
        default:
            qvconnector_closeConnection(instance);
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    ScriptedWire& wire = ScriptedWire::instance();
    wire.reset(&input);
    ScriptedUsb& usb = ScriptedUsb::instance();
    usb.reset(&input);
    // One instrument that discovery finds; the replies are what this target is about.
    usb.listed = true;
    usb.interfaces.push_back({"usb:1-1", true, true, "USB\\VID_04D8&PID_0A05\\SN1"});
    usb.chooseInstrument();

    const ConnectorConfig config{QVCONNECTOR_USB, 5, 0};
    ConnectorInstance* instance = qvconnector_createInstance(&config);
    qvconnector_openConnection(instance, nullptr);
    const int operations = input.ConsumeIntegralInRange(1, 16);
    for (int i = 0; i < operations && input.remaining_bytes() > 0; ++i) {
        wire.clearRecords();
        const std::int64_t start = wire.now();
        const int listingsBefore = usb.listings;
        runOperation(instance, input);
        if (wire.now() - start > kOperationBoundMs) fail("an operation took longer than its bound");
        for (const int wait : wire.waits()) {
            if (wait < 0 || wait > kOperationBoundMs) fail("a transfer wait outside its bound");
        }
        if (usb.listings - listingsBefore > 1) fail("an operation listed the interfaces twice");
    }
    if (input.ConsumeBool()) qvconnector_closeConnection(instance);
    qvconnector_destroyInstance(instance);
    if (usb.openPipes != 0) fail("a pipe left open after the instance was destroyed");
    return 0;
}
