// The USB side of a fuzz run: the interfaces the driver lists, their device instance identifiers,
// and the emulated instrument that qvsim usb runs (tools/qvsim/usb: UsbInstrument), on the
// scripted wire's virtual clock. The fuzzer's input is its firmware (0 to 24 reply bytes for
// every report but a network write) and chooses each report's faults through the model's own
// fault plan (never taken, silent, late by up to 300 ms, short, split in two, oversized, noise
// after it), its IN endpoint (bulk, or interrupt polled every 1 to 3 ms) and unasked reports (a
// repeat of its last answer, or noise: right after an open and after a reply, and on a timer).
// Each packet the model hands out says which report it answers, which is what the checks rely
// on. fuzz_usb_driver.cpp implements the platform's USB driver interface on top of it: what is
// the transfer rather than the instrument (reads that fail, writes refused, gone, cut short or
// taken late) is the driver's.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "scripted_wire.h"
#include "usb/report_queue.h"
#include "usb_firmware.h"
#include "usb_instrument.h"

namespace qvfuzz {

struct UsbInterface {
    std::string path;
    bool pathReadable = true;
    bool identifierReadable = true;
    std::string identifier;
};

// The report number of a report the instrument sent unasked.
constexpr int kUnasked = -2;
// The transport's margin beyond a polling interval (usb_layer.h: kPollMarginMs).
constexpr int kPollMarginMs = 10;

// The instrument's firmware: every report but a network write is answered with bytes of the
// input's choosing.
class ScriptedFirmware : public qvsim::usb::UsbFirmware {
  public:
    std::optional<qvsim::usb::Bytes> answer(const qvsim::usb::Bytes& report) override;

    FuzzedDataProvider* input = nullptr;
    qvsim::usb::Bytes lastAnswer;  // what an unasked repeat repeats
};

// A completion the driver handed to the transport's queue, for the checks once it is taken.
struct HandedRead {
    int report = kUnasked;  // the report it answers
    bool failure = false;
    bool beforeWrite = false;  // handed over before the last write completed
    std::int64_t dueAt = 0;    // when the device had it ready
    qvsim::usb::Bytes bytes;
};

struct ScriptedUsb {
    static ScriptedUsb& instance();

    // Starts a run: interfaces, replies and faults from now on come from this input, on a bulk
    // instrument plugged in at the wire's time 0.
    void reset(FuzzedDataProvider* input);
    // Lets the input choose the instrument's IN endpoint and its unasked reports on a timer.
    void chooseInstrument();
    // Lists 0 to 40 interfaces, or none at all when the listing fails (returns false).
    bool listInterfaces();

    FuzzedDataProvider* input = nullptr;
    ScriptedFirmware firmware;
    // A reply that missed its read, and an unasked report, stay queued in the instrument for
    // the next read, as its endpoint buffer keeps them, across a close and an open of the pipes
    // too; the transport must read them out before its next report.
    std::unique_ptr<qvsim::usb::UsbInstrument> instrument;
    bool listed = false;
    bool listingWorks = true;
    std::vector<UsbInterface> interfaces;
    struct OpenedPipe {
        std::uint16_t position;
        std::string name;
    };
    std::vector<OpenedPipe> openedPipes;
    int identifierReads = 0;  // device instance identifiers read
    int openPipes = 0;
    int listings = 0;  // interface sets made: each lists the driver's interfaces once

    int writeTakenLateMs = 0;       // how long the write being taken waited for the instrument
    int lastReport = kNoRequest;    // the instrument's number of the last report it took
    std::int64_t lastWriteAt = -1;  // when the last write completed
    // The bytes of the last report taken since lastReport was written, which a success is built
    // from, and whether it was one the instrument sent unasked that reached the host before that
    // write (the transport must drop those; one that arrives after the write cannot be told from
    // the answer by any means, as replies do not name their report).
    std::vector<ReceivedByte> received;
    bool strayBeforeWriteTaken = false;
    // Another report had been handed out behind it when it was taken, and no read has failed
    // since: the transport must have taken that one too and failed, as one of the two answers.
    bool receivedFollowedAtOnce = false;
    // Reports whose reply may be taken as a later answer: a report sent unasked was taken while
    // replies were on their way, so the transport's count of what is owed is off by one, until
    // a report goes out while no reply is on its way.
    std::set<int> displaced;
    bool displacing = false;
    bool replyOnItsWay() const { return !instrument->answersQueued().empty(); }

    // The transport's queue of completions, while its read pipe is open, and what the driver
    // handed to it that the transport has not been seen to take yet, oldest first.
    const qv::ReportQueue* queue = nullptr;
    std::deque<HandedRead> handed;
    // Notes what the transport took from its queue since the last call: the queue hands out in
    // order, so what it no longer holds of `handed` was taken.
    void noteTakes();

  private:
    void build(qvsim::usb::EndpointSetup endpoint, std::vector<qvsim::usb::UsbFaultRule> rules);
};

}  // namespace qvfuzz
