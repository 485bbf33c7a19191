// One emulated USB instrument as its endpoints see it, driven by whoever carries the transfers
// (the umockdev adaptor of qvsim usb, a test's scripted driver): the OUT endpoint 0x01 takes
// reports, the IN endpoint 0x81 hands out the packets the firmware and the faults produce, and
// an interrupt IN endpoint hands out at most one packet on each of its polling ticks.
//
// A report the OUT endpoint took only in part (limitWrites) is neither acted on nor answered:
// the firmware waits for a whole report, and the rest never comes.
//
// It keeps no clock and starts no thread: every call says what time it is (milliseconds on any
// monotonic clock, virtual time included), so the same instrument runs in real time under
// qvsim usb and in virtual time under a fuzzer. It is not locked; its driver serialises calls.
// Each packet knows which report it answers, for a driver that checks the host against it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "usb_faults.h"
#include "usb_firmware.h"

namespace qvsim::usb {

using Millis = std::int64_t;

struct EndpointSetup {
    enum class Kind { Bulk, Interrupt };
    Kind kind = Kind::Bulk;
    int intervalMs = 1;  // interrupt only: the polling interval (bInterval at full speed)
    std::size_t maxPacket = 64;
};

// Parses "bulk" or "interrupt:MS" (MS 1..255).
std::optional<EndpointSetup> parseEndpoint(const std::string& text);

class UsbInstrument {
  public:
    using LogLine = std::function<void(const std::string&)>;

    UsbInstrument(UsbFirmware& firmware, UsbFaultPlan faults, EndpointSetup endpoint,
                  LogLine log = nullptr);

    const EndpointSetup& endpoint() const { return endpoint_; }

    // Plugged in at `now`: polling ticks and unasked reports count from here; packets of an
    // earlier time on the bus are gone.
    void plug(Millis now);

    struct WriteOutcome {
        bool taken = true;         // false: the transfer stays pending until it is cancelled
        std::size_t accepted = 0;  // bytes taken
        bool removeNow = false;    // the instrument leaves the bus after this report
    };
    // An OUT transfer of these bytes, submitted at `now`.
    WriteOutcome write(const std::uint8_t* data, std::size_t length, Millis now);

    // The packet that an IN transfer waiting at `now` completes with, if one is due; on an
    // interrupt endpoint, also one that a polling tick since the last call carried into it. A
    // packet longer than the transfer's room overflows it (the driver reports the overflow).
    std::optional<Bytes> read(Millis now);

    // read() with what the packet is: the report it answers (1-based, as reportsSeen counts;
    // 0 for one sent unasked: sendUnasked, the unasked rule, the noise after a reply), when it
    // was ready, and when the IN endpoint handed it out (when ready on a bulk endpoint, the
    // polling tick that carried it on an interrupt one), which can be before `now`.
    struct InPacket {
        Bytes bytes;
        int answers = 0;
        Millis due = 0;
        Millis handedOutAt = 0;
    };
    std::optional<InPacket> readPacket(Millis now);

    // No IN transfer waits at `now`: the polling ticks until now carried nothing, and read()
    // hands out no packet for them later.
    void noReadWaiting(Millis now);

    // The time at which read() may next give a packet, for a driver that sleeps; none while
    // nothing is queued or coming.
    std::optional<Millis> nextDue(Millis now);

    // In-process controls, for a test that drives the instrument itself:
    // a packet sent at `readyAt`, whatever was asked (a reply that comes after the host gave up
    // on it). A time already past stands for a packet that was on its way then: an interrupt
    // endpoint hands it out on its next polling tick, even if that tick would have carried none;
    void sendUnasked(Bytes packet, Millis readyAt);
    // writes taken with at most this many bytes (none: whole);
    void limitWrites(std::optional<std::size_t> bytes) { writeLimit_ = bytes; }
    // while held, no write is taken: transfers stay pending until cancelled, and the reports
    // they carry are not received.
    void holdWrites(bool held) { writesHeld_ = held; }

    // True while packets wait for the host, those not yet due included.
    bool holdsPackets() const { return !packets_.empty(); }
    // The reports whose answers wait for the host, those not yet due included, in the order due.
    std::vector<int> answersQueued() const;

    int reportsSeen() const { return reports_; }  // network writes and untaken ones included
    const UsbFaultPlan& faults() const { return faults_; }

  private:
    struct Packet {
        Bytes bytes;
        Millis due;
        int answers;
    };
    void queue(Bytes bytes, Millis due, int answers = 0);
    void queueUnasked(Millis now);
    Bytes noise(std::size_t size, std::uint32_t seed) const;
    void log(const std::string& line) const;

    UsbFirmware& firmware_;
    UsbFaultPlan faults_;
    EndpointSetup endpoint_;
    LogLine log_;
    std::deque<Packet> packets_;  // in the order they are due
    Millis pluggedAt_ = 0;
    std::int64_t lastTick_ = -1;  // interrupt: the polling tick that carried the last packet
    Millis nextUnasked_ = 0;
    Bytes lastReply_;
    int reports_ = 0;
    std::optional<std::size_t> writeLimit_;
    bool writesHeld_ = false;
};

}  // namespace qvsim::usb
