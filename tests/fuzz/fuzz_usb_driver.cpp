// The platform's USB driver over the scripted USB side: interface listing, pipes and transfers
// as the fuzzer's input has them, the instrument's unasked reports among them. Waits advance the
// virtual clock instead of sleeping.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/usb_driver.h"
#include "scripted_usb.h"

namespace qvfuzz {

ScriptedUsb& ScriptedUsb::instance() {
    static ScriptedUsb usb;
    return usb;
}

void ScriptedUsb::reset(FuzzedDataProvider* provider) {
    *this = ScriptedUsb{};
    input = provider;
}

bool ScriptedUsb::replyOnItsWay() const {
    for (const UsbReply& reply : replies) {
        if (reply.report >= 0) return true;
    }
    return false;
}

bool ScriptedUsb::listInterfaces() {
    if (!listed) {
        listed = true;
        listingWorks = input->ConsumeIntegralInRange(0, 15) != 0;
        const int count = input->ConsumeIntegralInRange(0, 40);
        for (int i = 0; i < count; ++i) {
            UsbInterface interface;
            // Paths are C strings and each names one interface.
            interface.path = input->ConsumeRandomLengthString(300).c_str();
            interface.path += "#" + std::to_string(i);
            interface.pathReadable = input->ConsumeIntegralInRange(0, 15) != 0;
            interface.identifierReadable = input->ConsumeIntegralInRange(0, 15) != 0;
            interface.identifier = input->ConsumeRandomLengthString(300);
            interfaces.push_back(std::move(interface));
        }
    }
    return listingWorks;
}

}  // namespace qvfuzz

namespace qv::platform {
namespace {

using qvfuzz::ScriptedUsb;
using qvfuzz::ScriptedWire;

ScriptedUsb& usb() { return ScriptedUsb::instance(); }
FuzzedDataProvider& input() { return *usb().input; }

// Replies come within this time of their report, or after it: either side of the reply's wait.
constexpr int kLongestDelayMs = 300;

constexpr PipeHandle kWritePipe = 1;
constexpr PipeHandle kReadPipe = 2;

// Win32-like codes of the scripted driver.
constexpr long kInvalidHandle = 6;
constexpr long kGenFailure = 31;

void queueReply(qvfuzz::UsbReply reply) {
    ScriptedUsb& scripted = usb();
    const auto at =
        std::upper_bound(scripted.replies.begin(), scripted.replies.end(), reply.arrival,
                         [](std::int64_t arrival, const qvfuzz::UsbReply& other) {
                             return arrival < other.arrival;
                         });
    scripted.replies.insert(at, std::move(reply));
}

// Now and then the instrument sends reports nobody asked for, one or several, at once: a repeat
// of its last answer, or noise. They belong to no request. They come right after the pipes open
// and right after a reply was taken, so they wait in the pipe for the next exchange; one that
// arrives while an exchange waits for its reply cannot be told from that reply by any means, as
// replies do not name their report.
void maybeSendUnasked() {
    ScriptedUsb& scripted = usb();
    if (input().ConsumeIntegralInRange(0, 5) != 0) return;
    const int count = input().ConsumeIntegralInRange(1, 3);
    for (int i = 0; i < count; ++i) {
        qvfuzz::UsbReply stray;
        stray.report = qvfuzz::kUnasked;
        stray.sentAfter = scripted.lastReport;
        stray.arrival = ScriptedWire::instance().now() + 1;
        stray.bytes =
            input().ConsumeBool()
                ? scripted.lastReplyBytes
                : input().ConsumeBytes<std::uint8_t>(input().ConsumeIntegralInRange(0, 24));
        queueReply(std::move(stray));
    }
}

// A report reached the instrument (`whole`: all of it). It answers every whole report except a
// network write, at a time the input chooses, or now and then not at all.
void onReport(const std::uint8_t* data, std::uint32_t length, bool whole) {
    ScriptedUsb& scripted = usb();
    scripted.lastReport++;
    // Once the count is off, each reply stands in for the next, until a report goes out with
    // nothing on its way.
    if (scripted.displacing) {
        if (scripted.replyOnItsWay()) {
            scripted.displaced.insert(scripted.lastReport);
        } else {
            scripted.displacing = false;
        }
    }
    scripted.lastReportBytes.assign(data, data + length);
    scripted.received.clear();
    scripted.strayBeforeWriteTaken = false;
    const bool networkWrite = length >= 2 && data[0] == 0xF9 && data[1] == 0x00;
    if (!whole || networkWrite) return;
    if (input().ConsumeIntegralInRange(0, 7) == 0) return;
    qvfuzz::UsbReply reply;
    reply.report = scripted.lastReport;
    reply.arrival =
        ScriptedWire::instance().now() + input().ConsumeIntegralInRange(0, kLongestDelayMs);
    reply.fails = input().ConsumeIntegralInRange(0, 15) == 0;
    reply.bytes = input().ConsumeBytes<std::uint8_t>(input().ConsumeIntegralInRange(0, 24));
    scripted.lastReplyBytes = reply.bytes;
    queueReply(std::move(reply));
}

TransferResult failed(TransferStatus status, long code, bool afterStart) {
    TransferResult result;
    result.status = status;
    result.code = code;
    result.failedAfterStart = afterStart;
    return result;
}

// A read kept pending: the first reply that arrives by the deadline, if any; a deadline of 0 ms
// takes only what has arrived already. Nothing is cancelled when the deadline passes.
TransferResult read(std::uint8_t* buffer, std::uint32_t length, const Deadline& deadline) {
    ScriptedUsb& scripted = usb();
    ScriptedWire& clock = ScriptedWire::instance();
    const int wait = deadline.remainingMs();
    clock.recordWait(wait);
    if (scripted.replies.empty() || scripted.replies.front().arrival > clock.now() + wait) {
        clock.advance(wait);
        return failed(TransferStatus::Timeout, 995, false);
    }
    if (scripted.replies.front().arrival > clock.now()) {
        clock.advance(scripted.replies.front().arrival - clock.now());
    }
    const qvfuzz::UsbReply reply = scripted.replies.front();
    scripted.replies.pop_front();
    if (reply.fails) return failed(TransferStatus::Failed, kGenFailure, true);
    // A report sent unasked, taken while replies to earlier reports are still on their way, can
    // stand in for one of them in the transport's count of what is owed: those replies may then
    // be taken as a later answer.
    if (reply.report == qvfuzz::kUnasked && scripted.replyOnItsWay()) {
        scripted.displacing = true;
        for (const qvfuzz::UsbReply& queued : scripted.replies) {
            if (queued.report >= 0) scripted.displaced.insert(queued.report);
        }
    }
    TransferResult result;
    result.status = TransferStatus::Ok;
    result.transferred = static_cast<std::uint32_t>(reply.bytes.size());
    result.completedBeforeWrite = reply.arrival < scripted.lastWriteAt;
    result.anotherCompleted =
        !scripted.replies.empty() && scripted.replies.front().arrival <= clock.now();
    const std::uint32_t copied = std::min<std::uint32_t>(length, result.transferred);
    if (copied > 0) std::memcpy(buffer, reply.bytes.data(), copied);
    // A success is built from the last report taken after its write: what it holds is kept.
    if (scripted.lastWriteAt >= 0) {
        scripted.received.clear();
        scripted.strayBeforeWriteTaken =
            reply.report == qvfuzz::kUnasked && result.completedBeforeWrite;
        for (std::uint32_t i = 0; i < copied; ++i) {
            scripted.received.push_back({reply.report, reply.bytes[i]});
        }
    }
    if (reply.report >= 0) maybeSendUnasked();
    return result;
}

// A write: refused, taken whole or in part, or never taken within the deadline.
TransferResult write(const std::uint8_t* data, std::uint32_t length, const Deadline& deadline) {
    ScriptedWire& clock = ScriptedWire::instance();
    switch (input().ConsumeIntegralInRange(0, 9)) {
        case 0:
            return failed(TransferStatus::Failed, kGenFailure, input().ConsumeBool());
        case 1:
            return failed(TransferStatus::Gone, kInvalidHandle, false);
        case 2: {  // a write the device never takes
            const int wait = deadline.remainingMs();
            clock.recordWait(wait);
            clock.advance(wait);
            return failed(TransferStatus::Timeout, 995, false);
        }
        case 3: {  // a short write: part of the report went out
            TransferResult result;
            result.status = TransferStatus::Ok;
            result.transferred = input().ConsumeIntegralInRange<std::uint32_t>(0, length);
            usb().lastWriteAt = clock.now();
            onReport(data, length, result.transferred == length);
            return result;
        }
        default: {
            TransferResult result;
            result.status = TransferStatus::Ok;
            result.transferred = length;
            usb().lastWriteAt = clock.now();
            onReport(data, length, true);
            return result;
        }
    }
}

}  // namespace

// The scripted listing is the process's own; a set holds nothing of its own.
struct UsbInterfaceSet::State {};

UsbInterfaceSet::UsbInterfaceSet() { usb().listings++; }
UsbInterfaceSet::~UsbInterfaceSet() = default;

bool UsbInterfaceSet::ok() const { return usb().listInterfaces(); }

UsbInterfaceSet::Lookup UsbInterfaceSet::interfacePath(std::uint16_t position, const char** path) {
    if (!ok() || position >= usb().interfaces.size()) return Lookup::NoInterface;
    const qvfuzz::UsbInterface& interface = usb().interfaces[position];
    if (!interface.pathReadable) return Lookup::NoDetail;
    *path = interface.path.c_str();
    return Lookup::Found;
}

bool UsbInterfaceSet::deviceInstanceId(std::uint16_t position, char* buffer, std::size_t capacity) {
    usb().identifierReads++;
    if (!ok() || position >= usb().interfaces.size()) return false;
    const qvfuzz::UsbInterface& interface = usb().interfaces[position];
    if (!interface.identifierReadable || interface.identifier.size() >= capacity) return false;
    std::memcpy(buffer, interface.identifier.c_str(), interface.identifier.size() + 1);
    return true;
}

PipeHandle UsbInterfaceSet::openPipe(std::uint16_t position, const char* pipeName,
                                     PipeAccess access) {
    usb().openedPipes.push_back({position, pipeName});
    if (input().ConsumeIntegralInRange(0, 15) == 0) return kInvalidPipe;
    usb().openPipes++;
    // Unasked reports may wait in the pipe from before the open.
    if (access == PipeAccess::Read) maybeSendUnasked();
    return access == PipeAccess::Write ? kWritePipe : kReadPipe;
}

bool closePipe(PipeHandle pipe) {
    if (pipe != kWritePipe && pipe != kReadPipe) __builtin_trap();  // never opened
    usb().openPipes--;
    return input().ConsumeIntegralInRange(0, 15) != 0;
}

TransferResult writeReport(PipeHandle pipe, const std::uint8_t* data, std::uint32_t length,
                           const Deadline& deadline) {
    if (length > kMaxTransferBytes) __builtin_trap();
    if (pipe != kWritePipe) return failed(TransferStatus::Gone, kInvalidHandle, false);
    if (deadline.expired()) return failed(TransferStatus::Timeout, 995, false);
    return write(data, length, deadline);
}

TransferResult takeRead(PipeHandle pipe, std::uint8_t* buffer, std::uint32_t length,
                        const Deadline& deadline) {
    if (length > kMaxTransferBytes) __builtin_trap();
    if (pipe != kReadPipe) return failed(TransferStatus::Gone, kInvalidHandle, false);
    return read(buffer, length, deadline);
}

}  // namespace qv::platform
