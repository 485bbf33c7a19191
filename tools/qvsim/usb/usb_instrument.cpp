#include "usb_instrument.h"

#include <algorithm>

#include "hex.h"
#include "text_numbers.h"

namespace qvsim::usb {
namespace {

// An instrument's firmware keeps only so many packets for the host; beyond this the oldest is
// dropped, so a host that stops reading does not make the emulator grow without bound.
constexpr std::size_t kQueuedPacketLimit = 32;
constexpr std::size_t kUnaskedNoiseSize = 6;

std::string hex(const Bytes& bytes) { return hexBytes(bytes.data(), bytes.size()); }

// A report for the log: its bytes up to the last that is not zero, and its length.
std::string reportText(const Bytes& report) {
    std::size_t used = report.size();
    while (used > 0 && report[used - 1] == 0) --used;
    return hexBytes(report.data(), used) + " (" + std::to_string(report.size()) + " bytes)";
}

std::size_t replySizeOf(ReportKind kind) {
    switch (kind) {
        case ReportKind::NetworkRead:
        case ReportKind::BootLoader:
            return 6;
        case ReportKind::Query:
            return 20;
        case ReportKind::NetworkWrite:
        case ReportKind::Unknown:
            break;
    }
    return 0;
}

// Whole polling intervals, rounded down and up, for times on either side of the plug-in.
std::int64_t ticksDown(Millis since, Millis interval) {
    return since >= 0 ? since / interval : -((-since + interval - 1) / interval);
}
std::int64_t ticksUp(Millis since, Millis interval) { return -ticksDown(-since, interval); }

}  // namespace

std::optional<EndpointSetup> parseEndpoint(const std::string& text) {
    EndpointSetup setup;
    if (text == "bulk") return setup;
    const std::string prefix = "interrupt:";
    if (text.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    const auto interval = qvtools::parseNumber(text.substr(prefix.size()), 255);
    if (!interval || *interval < 1) return std::nullopt;
    setup.kind = EndpointSetup::Kind::Interrupt;
    setup.intervalMs = static_cast<int>(*interval);
    return setup;
}

UsbInstrument::UsbInstrument(UsbFirmware& firmware, UsbFaultPlan faults, EndpointSetup endpoint,
                             LogLine log)
    : firmware_(firmware), faults_(std::move(faults)), endpoint_(endpoint), log_(std::move(log)) {}

void UsbInstrument::log(const std::string& line) const {
    if (log_) log_(line);
}

void UsbInstrument::plug(Millis now) {
    pluggedAt_ = now;
    lastTick_ = -1;
    packets_.clear();
    nextUnasked_ = now + faults_.unaskedEveryMs();
}

Bytes UsbInstrument::noise(std::size_t size, std::uint32_t seed) const {
    // xorshift32: repeatable noise for a repeatable run.
    std::uint32_t state = seed | 1;
    Bytes bytes(size);
    for (std::uint8_t& b : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        b = static_cast<std::uint8_t>(state);
    }
    return bytes;
}

void UsbInstrument::queue(Bytes bytes, Millis due, int answers) {
    auto at = std::find_if(packets_.begin(), packets_.end(),
                           [due](const Packet& packet) { return packet.due > due; });
    packets_.insert(at, Packet{std::move(bytes), due, answers});
    if (packets_.size() > kQueuedPacketLimit) packets_.pop_front();
}

UsbInstrument::WriteOutcome UsbInstrument::write(const std::uint8_t* data, std::size_t length,
                                                 Millis now) {
    WriteOutcome outcome;
    if (writesHeld_) {
        outcome.taken = false;
        return outcome;
    }
    const Bytes report(data, data + length);
    const int number = reports_ + 1;
    const ReportKind kind = kindOf(report);
    const std::size_t replySize = replySizeOf(kind);
    const ReportFaults faults = faults_.forReport(number, replySize, endpoint_.maxPacket);
    std::string line =
        "report " + std::to_string(number) + " " + nameOf(kind) + " " + reportText(report);
    reports_ = number;
    if (faults.untaken) {
        log(line + " faults=untaken");
        outcome.taken = false;
        return outcome;
    }
    outcome.accepted = writeLimit_ ? std::min(length, *writeLimit_) : length;
    // Only a whole report reaches the firmware: answering or acting on bytes that never came
    // would make a report the host saw fail look as if it had worked.
    const bool whole = outcome.accepted == length;
    if (!whole) line += " cut to " + std::to_string(outcome.accepted) + " bytes";
    std::optional<Bytes> reply = whole ? firmware_.answer(report) : std::nullopt;
    if (reply && !faults.silent) {
        Bytes rest;
        if (faults.keepBytes && *faults.keepBytes < reply->size()) {
            rest.assign(reply->begin() + static_cast<std::ptrdiff_t>(*faults.keepBytes),
                        reply->end());
            reply->resize(*faults.keepBytes);
        }
        const Bytes extra = noise(faults.extraBytes, faults.noiseSeed);
        reply->insert(reply->end(), extra.begin(), extra.end());
        line += " reply=" + hex(*reply);
        lastReply_ = *reply;
        const Millis due = now + faults.lateMs;
        queue(*reply, due, number);
        if (faults.noiseAfter) queue(noise(reply->size(), faults.noiseSeed ^ 0x5A5A5A5Au), due);
        if (faults.restAfterMs && !rest.empty()) {
            line += " rest=" + hex(rest);
            queue(std::move(rest), due + *faults.restAfterMs, number);
        }
    } else if (reply) {
        line += " reply=none";
    }
    const std::string described = faults.describe();
    if (!described.empty()) line += " faults=" + described;
    const int removeAfter = faults_.removeAfterReports();
    outcome.removeNow = removeAfter > 0 && reports_ == removeAfter;
    log(line);
    return outcome;
}

void UsbInstrument::sendUnasked(Bytes packet, Millis readyAt) {
    if (endpoint_.kind == EndpointSetup::Kind::Interrupt) {
        // The polling tick at or before readyAt counts as not yet used, so the first one after
        // it that is still to come carries the packet.
        lastTick_ = std::min(lastTick_, ticksDown(readyAt - pluggedAt_, endpoint_.intervalMs));
    }
    queue(std::move(packet), readyAt);
}

void UsbInstrument::noReadWaiting(Millis now) {
    if (endpoint_.kind != EndpointSetup::Kind::Interrupt) return;
    lastTick_ = std::max(lastTick_, ticksDown(now - pluggedAt_, endpoint_.intervalMs));
}

void UsbInstrument::queueUnasked(Millis now) {
    const int every = faults_.unaskedEveryMs();
    if (every <= 0) return;
    while (nextUnasked_ <= now) {
        queue(lastReply_.empty()
                  ? noise(kUnaskedNoiseSize, static_cast<std::uint32_t>(nextUnasked_))
                  : lastReply_,
              nextUnasked_);
        nextUnasked_ += every;
    }
}

std::optional<Bytes> UsbInstrument::read(Millis now) {
    std::optional<InPacket> packet = readPacket(now);
    if (!packet) return std::nullopt;
    return std::move(packet->bytes);
}

std::optional<UsbInstrument::InPacket> UsbInstrument::readPacket(Millis now) {
    queueUnasked(now);
    if (packets_.empty() || packets_.front().due > now) return std::nullopt;
    Millis handedOutAt = packets_.front().due;
    if (endpoint_.kind == EndpointSetup::Kind::Interrupt) {
        // The host polls at each tick while a transfer waits; a packet goes out at the first
        // poll after it is ready, one packet a poll. The transfer waited through every tick
        // since the last one used (noReadWaiting says when none did), so the polls passed since
        // the driver last asked hand out what they would have carried.
        const Millis interval = endpoint_.intervalMs;
        const std::int64_t tick =
            std::max(lastTick_ + 1, ticksUp(packets_.front().due - pluggedAt_, interval));
        if (tick > ticksDown(now - pluggedAt_, interval)) return std::nullopt;
        lastTick_ = tick;
        handedOutAt = pluggedAt_ + tick * interval;
    }
    Packet& front = packets_.front();
    InPacket packet{std::move(front.bytes), front.answers, front.due, handedOutAt};
    packets_.pop_front();
    return packet;
}

std::vector<int> UsbInstrument::answersQueued() const {
    std::vector<int> reports;
    for (const Packet& packet : packets_) {
        if (packet.answers > 0) reports.push_back(packet.answers);
    }
    return reports;
}

std::optional<Millis> UsbInstrument::nextDue(Millis now) {
    queueUnasked(now);
    std::optional<Millis> due;
    if (!packets_.empty()) due = packets_.front().due;
    if (faults_.unaskedEveryMs() > 0) due = due ? std::min(*due, nextUnasked_) : nextUnasked_;
    if (due && endpoint_.kind == EndpointSetup::Kind::Interrupt) {
        // The first polling tick at or after the packet is ready that has not carried one.
        const Millis interval = endpoint_.intervalMs;
        const std::int64_t tick =
            std::max<std::int64_t>(lastTick_ + 1, (*due - pluggedAt_ + interval - 1) / interval);
        due = pluggedAt_ + tick * interval;
    }
    return due;
}

}  // namespace qvsim::usb
