// The platform's USB driver over the scripted USB side: interface listing, pipes and transfers
// as the fuzzer's input has them. Waits advance the virtual clock instead of sleeping.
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

// Replies come within this time of their report, or after it: either side of the 100 ms wait.
constexpr int kLongestDelayMs = 300;

thread_local PipeError tLastError{PipeError::Kind::Other, 0};

constexpr PipeHandle kWritePipe = 1;
constexpr PipeHandle kReadPipe = 2;

// The record of one transfer inside PipeTransfer's storage.
struct TransferState {
    bool started = false;
    bool read = false;
    std::uint8_t* buffer = nullptr;
    std::uint32_t length = 0;
    std::uint32_t writeLength = 0;
    bool completed = false;
    bool failed = false;
    std::uint32_t moved = 0;
};
static_assert(sizeof(TransferState) <= PipeTransfer::kStateSize);

TransferState& stateOf(unsigned char* storage) {
    return *std::launder(reinterpret_cast<TransferState*>(storage));
}

// A report reached the instrument (`whole`: all of it). It answers every whole report except a
// network write, at a time the input chooses, or now and then not at all.
void onReport(const std::uint8_t* data, std::uint32_t length, bool whole) {
    ScriptedUsb& scripted = usb();
    scripted.lastReport++;
    scripted.lastReportBytes.assign(data, data + length);
    scripted.received.clear();
    const bool networkWrite = length >= 2 && data[0] == 0xF9 && data[1] == 0x00;
    if (!whole || networkWrite) return;
    if (input().ConsumeIntegralInRange(0, 7) == 0) return;
    qvfuzz::UsbReply reply;
    reply.report = scripted.lastReport;
    reply.arrival =
        ScriptedWire::instance().now() + input().ConsumeIntegralInRange(0, kLongestDelayMs);
    reply.fails = input().ConsumeIntegralInRange(0, 15) == 0;
    reply.bytes = input().ConsumeBytes<std::uint8_t>(input().ConsumeIntegralInRange(0, 24));
    const auto at =
        std::upper_bound(scripted.replies.begin(), scripted.replies.end(), reply.arrival,
                         [](std::int64_t arrival, const qvfuzz::UsbReply& other) {
                             return arrival < other.arrival;
                         });
    scripted.replies.insert(at, std::move(reply));
}

// Completes a read with the first reply that has arrived by now, if any.
bool completeRead(TransferState& state) {
    ScriptedUsb& scripted = usb();
    if (scripted.replies.empty() ||
        scripted.replies.front().arrival > ScriptedWire::instance().now()) {
        return false;
    }
    const qvfuzz::UsbReply reply = scripted.replies.front();
    scripted.replies.pop_front();
    state.completed = true;
    state.failed = reply.fails;
    if (reply.fails) return true;
    state.moved = std::min<std::uint32_t>(state.length, reply.bytes.size());
    if (state.moved > 0) std::memcpy(state.buffer, reply.bytes.data(), state.moved);
    for (std::uint32_t i = 0; i < state.moved; ++i) {
        scripted.received.push_back({reply.report, reply.bytes[i]});
    }
    return true;
}

}  // namespace

// The scripted listing is the process's own; a set holds nothing of its own.
struct UsbInterfaceSet::State {};

UsbInterfaceSet::UsbInterfaceSet() = default;
UsbInterfaceSet::~UsbInterfaceSet() = default;

bool UsbInterfaceSet::ok() const { return usb().listInterfaces(); }

UsbInterfaceSet::Lookup UsbInterfaceSet::interfacePath(std::uint16_t position, const char** path) {
    if (!ok() || position >= usb().interfaces.size()) return Lookup::NoInterface;
    const qvfuzz::UsbInterface& interface = usb().interfaces[position];
    if (!interface.pathReadable) return Lookup::NoDetail;
    *path = interface.path.c_str();
    return Lookup::Found;
}

bool UsbInterfaceSet::deviceInstanceId(const char* interfacePath, char* buffer,
                                       std::size_t capacity) {
    for (const qvfuzz::UsbInterface& interface : usb().interfaces) {
        if (interface.path != interfacePath) continue;
        if (!interface.identifierReadable || interface.identifier.size() >= capacity) return false;
        std::memcpy(buffer, interface.identifier.c_str(), interface.identifier.size() + 1);
        return true;
    }
    return false;
}

PipeHandle openPipe(const char* pipePath, PipeAccess access) {
    usb().openedPipePaths.push_back(pipePath);
    if (input().ConsumeIntegralInRange(0, 15) == 0) return kInvalidPipe;
    usb().openPipes++;
    return access == PipeAccess::Write ? kWritePipe : kReadPipe;
}

bool closePipe(PipeHandle pipe) {
    if (pipe != kWritePipe && pipe != kReadPipe) __builtin_trap();  // never opened
    usb().openPipes--;
    return input().ConsumeIntegralInRange(0, 15) != 0;
}

PipeError lastPipeError() { return tLastError; }

void restoreLastPipeError(const PipeError& error) { tLastError = error; }

PipeTransfer::PipeTransfer(PipeHandle pipe) : pipe_(pipe) { new (state_) TransferState{}; }

PipeTransfer::~PipeTransfer() { stateOf(state_).~TransferState(); }

bool PipeTransfer::startRead(std::uint8_t* buffer, std::uint32_t length,
                             std::uint32_t* transferred) {
    TransferState& state = stateOf(state_);
    if (pipe_ != kReadPipe) {
        tLastError = {PipeError::Kind::InvalidHandle, 6};
        return false;
    }
    state = TransferState{true, true, buffer, length};
    if (completeRead(state) && !state.failed && input().ConsumeBool()) {
        *transferred = state.moved;  // completed at once
        return true;
    }
    tLastError = {PipeError::Kind::Pending, 997};
    return false;
}

bool PipeTransfer::startWrite(const std::uint8_t* data, std::uint32_t length,
                              std::uint32_t* transferred) {
    TransferState& state = stateOf(state_);
    if (pipe_ != kWritePipe) {
        tLastError = {PipeError::Kind::InvalidHandle, 6};
        return false;
    }
    state = TransferState{true, false};
    switch (input().ConsumeIntegralInRange(0, 7)) {
        case 0:
            tLastError = {PipeError::Kind::Other, 31};
            return false;
        case 1:
            tLastError = {PipeError::Kind::InvalidHandle, 6};
            return false;
        case 2:  // a short write: part of the report went out
            state.moved = input().ConsumeIntegralInRange<std::uint32_t>(0, length);
            break;
        default:
            state.moved = length;
            break;
    }
    onReport(data, length, state.moved == length);
    state.completed = true;
    if (input().ConsumeBool()) {
        *transferred = state.moved;
        return true;
    }
    tLastError = {PipeError::Kind::Pending, 997};
    return false;
}

bool PipeTransfer::waitCompleted(int timeoutMs) {
    TransferState& state = stateOf(state_);
    ScriptedWire::instance().recordWait(timeoutMs);
    if (!state.started) return false;
    if (state.completed) return true;
    ScriptedWire& clock = ScriptedWire::instance();
    const std::deque<qvfuzz::UsbReply>& replies = usb().replies;
    if (!replies.empty() && replies.front().arrival <= clock.now() + timeoutMs) {
        clock.advance(replies.front().arrival - clock.now());
        return completeRead(state);
    }
    clock.advance(timeoutMs);
    return false;
}

bool PipeTransfer::finish(std::uint32_t* transferred, bool waitForIt) {
    TransferState& state = stateOf(state_);
    if (!state.started) return false;
    // A cancelled read may still complete with a reply that arrived meanwhile.
    if (waitForIt && !state.completed && state.read && input().ConsumeBool()) {
        completeRead(state);
    }
    state.started = false;
    if (!state.completed || state.failed) {
        tLastError = {PipeError::Kind::Other, state.completed ? 31 : 995};
        return false;
    }
    *transferred = state.moved;
    return true;
}

void PipeTransfer::cancel() {
    TransferState& state = stateOf(state_);
    if (state.read && !state.completed && !usb().lateReplies) usb().replies.clear();
}

}  // namespace qv::platform
