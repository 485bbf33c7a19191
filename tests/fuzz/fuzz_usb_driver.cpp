// The platform's USB driver over the scripted USB side: interface listing, pipes and transfers
// as the fuzzer's input has them, on the emulated instrument of qvsim usb, whose firmware and
// per-report faults the input scripts too. Reads take what the instrument's IN endpoint hands
// out, in its order, each tagged with the report it answers; a wait advances the virtual clock
// to when the instrument has the next packet due instead of sleeping. What the transfer does
// rather than the instrument is the driver's: reads that complete with an error, writes that
// fail, are refused as gone, go out short or are taken only after a few milliseconds.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/usb_driver.h"
#include "scripted_usb.h"

namespace qvfuzz {
namespace {

using qvsim::usb::Bytes;
using qvsim::usb::EndpointSetup;
using qvsim::usb::ReportFaults;
using qvsim::usb::UsbFaultRule;

// Replies come within this time of their report's write, or after it: either side of the
// reply's wait (the time a write waited to be taken counts).
constexpr int kLongestDelayMs = 300;
constexpr int kLongestReply = 24;
// A polled endpoint's longest interval here: the longest the transport serves.
constexpr int kLongestPollMs = 64;
constexpr int kLongestUnaskedEveryMs = 500;

// Each report's faults, from the input, for a write taken `takenLateMs` after it began. The rare
// ones sit at the top of their range, so that once the input runs out reports are answered on
// time.
ReportFaults scriptedFaults(FuzzedDataProvider& input, std::size_t replySize, int takenLateMs) {
    const int longestDelayMs = kLongestDelayMs - takenLateMs;
    ReportFaults faults;
    faults.untaken = input.ConsumeIntegralInRange(0, 11) == 11;
    faults.silent = input.ConsumeIntegralInRange(0, 7) == 7;
    faults.lateMs = input.ConsumeIntegralInRange(0, longestDelayMs);
    switch (input.ConsumeIntegralInRange(0, 15)) {
        case 12:  // split in two, the first part shorter than the reply the report asks for
            // and the rest still within the longest delay
            if (replySize == 0) break;
            faults.keepBytes = input.ConsumeIntegralInRange<std::size_t>(0, replySize - 1);
            if (faults.lateMs < longestDelayMs) {
                faults.restAfterMs =
                    input.ConsumeIntegralInRange(1, longestDelayMs - faults.lateMs);
            }
            break;
        case 13:  // short
            faults.keepBytes = input.ConsumeIntegralInRange<std::size_t>(0, kLongestReply);
            break;
        case 14:  // oversized: up to past a packet
            faults.extraBytes = input.ConsumeIntegralInRange<std::size_t>(1, 48);
            faults.noiseSeed = input.ConsumeIntegral<std::uint32_t>();
            break;
        case 15:  // noise right after the reply
            faults.noiseAfter = true;
            faults.noiseSeed = input.ConsumeIntegral<std::uint32_t>();
            break;
        default:
            break;
    }
    return faults;
}

}  // namespace

std::optional<Bytes> ScriptedFirmware::answer(const Bytes& report) {
    if (qvsim::usb::kindOf(report) == qvsim::usb::ReportKind::NetworkWrite) return std::nullopt;
    lastAnswer = input->ConsumeBytes<std::uint8_t>(input->ConsumeIntegralInRange(0, kLongestReply));
    return lastAnswer;
}

ScriptedUsb& ScriptedUsb::instance() {
    static ScriptedUsb usb;
    return usb;
}

void ScriptedUsb::reset(FuzzedDataProvider* provider) {
    *this = ScriptedUsb{};
    input = provider;
    firmware.input = provider;
    build(EndpointSetup{}, {});
}

void ScriptedUsb::build(EndpointSetup endpoint, std::vector<UsbFaultRule> rules) {
    qvsim::usb::UsbFaultPlan plan(std::move(rules),
                                  [this](int, std::size_t replySize, std::size_t) {
                                      return scriptedFaults(*input, replySize, writeTakenLateMs);
                                  });
    instrument = std::make_unique<qvsim::usb::UsbInstrument>(firmware, std::move(plan), endpoint);
    instrument->plug(ScriptedWire::instance().now());
}

void ScriptedUsb::chooseInstrument() {
    EndpointSetup endpoint;
    if (input->ConsumeIntegralInRange(0, 3) == 3) {
        endpoint.kind = EndpointSetup::Kind::Interrupt;
        // Short intervals are the common case; the longest ones are where a host is tested.
        endpoint.intervalMs = input->ConsumeBool()
                                  ? input->ConsumeIntegralInRange(1, 3)
                                  : input->ConsumeIntegralInRange(1, kLongestPollMs);
    }
    std::vector<UsbFaultRule> rules;
    if (input->ConsumeIntegralInRange(0, 7) == 7) {
        UsbFaultRule unasked;
        unasked.kind = UsbFaultRule::Kind::Unasked;
        unasked.parameter = input->ConsumeIntegralInRange(1, kLongestUnaskedEveryMs);
        rules.push_back(unasked);
    }
    build(endpoint, std::move(rules));
}

void ScriptedUsb::noteTakes() {
    const std::size_t waiting = queue != nullptr ? queue->size() : 0;
    while (handed.size() > waiting) {
        const HandedRead read = std::move(handed.front());
        handed.pop_front();
        if (read.failure) {
            receivedFollowedAtOnce = false;
            continue;
        }
        // A success is built from the last report taken after its write: what it holds is kept.
        if (lastWriteAt < 0) continue;
        received.clear();
        // Sent unasked and held by the device for a polling interval and the margin before the
        // write: the header promises it is never taken as the answer.
        const int interval =
            instrument->endpoint().kind == qvsim::usb::EndpointSetup::Kind::Interrupt
                ? instrument->endpoint().intervalMs
                : 0;
        strayBeforeWriteTaken =
            read.report == kUnasked &&
            (read.beforeWrite || read.dueAt + interval + kPollMarginMs < lastWriteAt);
        receivedFollowedAtOnce = !handed.empty();
        for (const std::uint8_t byte : read.bytes) received.push_back({read.report, byte});
    }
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
qvsim::usb::UsbInstrument& instrument() { return *usb().instrument; }

constexpr PipeHandle kWritePipe = 1;
constexpr PipeHandle kReadPipe = 2;

// Win32-like codes of the scripted driver.
constexpr long kInvalidHandle = 6;
constexpr long kGenFailure = 31;
constexpr long kMoreData = 234;

// Now and then the instrument sends reports nobody asked for, one or several, at once: a repeat
// of its last answer, or noise. They belong to no request. They come right after the pipes open
// and right after a reply was taken, so they wait in the pipe for the next exchange; one that
// arrives while an exchange waits for its reply cannot be told from that reply by any means, as
// replies do not name their report.
void maybeSendUnasked() {
    if (input().ConsumeIntegralInRange(0, 5) != 0) return;
    // Now and then a burst, more than the reads kept pending and the queue hold.
    const int count = input().ConsumeIntegralInRange(0, 7) == 7
                          ? input().ConsumeIntegralInRange(4, 40)
                          : input().ConsumeIntegralInRange(1, 3);
    for (int i = 0; i < count; ++i) {
        qvsim::usb::Bytes stray =
            input().ConsumeBool()
                ? usb().firmware.lastAnswer
                : input().ConsumeBytes<std::uint8_t>(input().ConsumeIntegralInRange(0, 24));
        instrument().sendUnasked(std::move(stray), ScriptedWire::instance().now() + 1);
    }
}

// The instrument took report `number` (whole or in part), `replyWasOnItsWay` when it came.
void onReport(int number, bool replyWasOnItsWay) {
    ScriptedUsb& scripted = usb();
    scripted.lastReport = number;
    // Once the count is off, each reply stands in for the next, until a report goes out with
    // nothing on its way.
    if (scripted.displacing) {
        if (replyWasOnItsWay) {
            scripted.displaced.insert(number);
        } else {
            scripted.displacing = false;
        }
    }
    scripted.received.clear();
    scripted.strayBeforeWriteTaken = false;
    scripted.receivedFollowedAtOnce = false;
}

TransferResult failed(TransferStatus status, long code, bool afterStart) {
    TransferResult result;
    result.status = status;
    result.code = code;
    result.failedAfterStart = afterStart;
    return result;
}

// The transport's report queue, which every completion is handed to.
ReadCompletionSink* readSink = nullptr;

// Hands one completion to the queue, as the transport will see it, unless the queue is full
// (then the queue drops it, and so does the record of what was handed over).
void handOver(const CompletedRead& completion, qvfuzz::HandedRead record) {
    ScriptedUsb& scripted = usb();
    if (readSink == nullptr) return;
    const bool kept = scripted.queue == nullptr ||
                      scripted.queue->size() < static_cast<std::size_t>(qv::kCompletionQueueDepth);
    readSink->readCompleted(completion);
    if (kept) scripted.handed.push_back(std::move(record));
}

// The packet the instrument hands out now, completed into a read: a failure (an error, or more
// than the transfer's room: the driver's overflow) or the report.
void completeOne(qvsim::usb::UsbInstrument::InPacket packet) {
    ScriptedUsb& scripted = usb();
    const bool error = input().ConsumeIntegralInRange(0, 15) == 15;
    if (error || packet.bytes.size() > kMaxTransferBytes) {
        CompletedRead completion;
        completion.status = TransferStatus::Failed;
        completion.code = error ? kGenFailure : kMoreData;
        qvfuzz::HandedRead record;
        record.failure = true;
        handOver(completion, std::move(record));
        return;
    }
    const int report = packet.answers > 0 ? packet.answers : qvfuzz::kUnasked;
    // A report sent unasked, taken while replies to earlier reports are still on their way, can
    // stand in for one of them in the transport's count of what is owed: those replies may then
    // be taken as a later answer.
    if (report == qvfuzz::kUnasked && scripted.replyOnItsWay()) {
        scripted.displacing = true;
        for (const int queued : instrument().answersQueued()) scripted.displaced.insert(queued);
    }
    CompletedRead completion;
    completion.length = static_cast<std::uint32_t>(packet.bytes.size());
    completion.bytes = packet.bytes.data();
    qvfuzz::HandedRead record;
    record.report = report;
    record.beforeWrite = packet.handedOutAt < scripted.lastWriteAt;
    record.dueAt = packet.due;
    completion.afterWrite = !record.beforeWrite;
    record.bytes = packet.bytes;
    handOver(completion, std::move(record));
    if (report != qvfuzz::kUnasked) maybeSendUnasked();
}

// Reads kept pending: the first packet the instrument hands out by the deadline, if any, and
// every other one it has handed out by then (as one pass of the driver's events hands back all
// that completed), into the queue; a deadline of 0 ms takes only what has been handed out
// already. Nothing is cancelled when the deadline passes.
TransferResult read(const Deadline& deadline) {
    ScriptedUsb& scripted = usb();
    ScriptedWire& clock = ScriptedWire::instance();
    scripted.noteTakes();
    const int wait = deadline.remainingMs();
    clock.recordWait(wait);
    const std::optional<std::int64_t> due = instrument().nextDue(clock.now());
    if (!due || *due > clock.now() + wait) {
        clock.advance(wait);
        return failed(TransferStatus::Timeout, 995, false);
    }
    clock.advance(*due - clock.now());
    // A pass hands back at most what the reads pending and those started again at once hold.
    const int most = input().ConsumeIntegralInRange(1, 3 * kPendingReads + 12);
    for (int handed = 0; handed < most; ++handed) {
        const std::optional<std::int64_t> next = instrument().nextDue(clock.now());
        if (!next || *next > clock.now()) break;
        std::optional<qvsim::usb::UsbInstrument::InPacket> packet =
            instrument().readPacket(clock.now());
        if (!packet) {
            std::fprintf(stderr,
                         "invariant broken: the instrument had nothing at its next due time\n");
            std::abort();
        }
        completeOne(std::move(*packet));
    }
    TransferResult result;
    result.status = TransferStatus::Ok;
    return result;
}

// A write: refused, or handed to the instrument whole or cut short, which takes it at once, a
// few milliseconds later, or never (its untaken fault) within the deadline.
TransferResult write(const std::uint8_t* data, std::uint32_t length, const Deadline& deadline) {
    ScriptedWire& clock = ScriptedWire::instance();
    std::optional<std::size_t> limit;
    int takenLateMs = 0;
    switch (input().ConsumeIntegralInRange(0, 9)) {
        case 0:
            return failed(TransferStatus::Failed, kGenFailure, input().ConsumeBool());
        case 1:
            return failed(TransferStatus::Gone, kInvalidHandle, false);
        case 2:  // a short write: part of the report goes out
            limit = input().ConsumeIntegralInRange<std::uint32_t>(0, length);
            break;
        case 3:  // taken late: what the instrument sends meanwhile completes before the write
            takenLateMs = std::min(input().ConsumeIntegralInRange(1, 30), deadline.remainingMs());
            clock.advance(takenLateMs);
            break;
        default:
            break;
    }
    usb().noteTakes();
    usb().writeTakenLateMs = takenLateMs;
    const bool replyWasOnItsWay = usb().replyOnItsWay();
    instrument().limitWrites(limit);
    const auto outcome = instrument().write(data, length, clock.now());
    if (!outcome.taken) {
        const int wait = deadline.remainingMs();
        clock.recordWait(wait);
        clock.advance(wait);
        return failed(TransferStatus::Timeout, 995, false);
    }
    TransferResult result;
    result.status = TransferStatus::Ok;
    result.transferred = static_cast<std::uint32_t>(outcome.accepted);
    usb().lastWriteAt = clock.now();
    // What the queue holds now came before this write, as the transport marked it.
    for (qvfuzz::HandedRead& waiting : usb().handed) waiting.beforeWrite = true;
    onReport(instrument().reportsSeen(), replyWasOnItsWay);
    return result;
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
                                     PipeAccess access, ReadCompletionSink* sink,
                                     OpenFailure* failure) {
    usb().openedPipes.push_back({position, pipeName});
    if (input().ConsumeIntegralInRange(0, 15) == 0) {
        if (failure != nullptr) {
            failure->refusal = static_cast<Refusal>(
                input().ConsumeIntegralInRange(1, static_cast<int>(Refusal::Failed)));
        }
        return kInvalidPipe;
    }
    usb().openPipes++;
    if (access == PipeAccess::Read) {
        readSink = sink;
        usb().queue = static_cast<const qv::ReportQueue*>(sink);
        usb().handed.clear();
        // No read waited while the pipe was closed: the polls meanwhile carried nothing. Unasked
        // reports may wait in the pipe from before the open.
        instrument().noReadWaiting(ScriptedWire::instance().now());
        maybeSendUnasked();
    }
    return access == PipeAccess::Write ? kWritePipe : kReadPipe;
}

bool closePipe(PipeHandle pipe) {
    if (pipe != kWritePipe && pipe != kReadPipe) __builtin_trap();  // never opened
    usb().openPipes--;
    if (pipe == kReadPipe) {
        readSink = nullptr;
        usb().queue = nullptr;
        usb().handed.clear();
    }
    return input().ConsumeIntegralInRange(0, 15) != 0;
}

TransferResult writeReport(PipeHandle pipe, const std::uint8_t* data, std::uint32_t length,
                           const Deadline& deadline) {
    if (length > kMaxTransferBytes) __builtin_trap();
    if (pipe != kWritePipe) return failed(TransferStatus::Gone, kInvalidHandle, false);
    if (deadline.expired()) return failed(TransferStatus::Timeout, 995, false);
    return write(data, length, deadline);
}

TransferResult awaitReads(PipeHandle pipe, const Deadline& deadline) {
    if (pipe != kReadPipe) return failed(TransferStatus::Gone, kInvalidHandle, false);
    return read(deadline);
}

int pollIntervalMs(PipeHandle pipe) {
    if (pipe != kWritePipe && pipe != kReadPipe) return -1;
    const qvsim::usb::EndpointSetup& endpoint = instrument().endpoint();
    return endpoint.kind == qvsim::usb::EndpointSetup::Kind::Interrupt ? endpoint.intervalMs : 0;
}

}  // namespace qv::platform
