// The USB side of a fuzz run: the interfaces the driver lists, their device instance identifiers,
// and an instrument that answers each report with the reply the fuzzer's input describes (on
// time, late, never, short or long) and now and then sends reports nobody asked for (a repeat of
// its last answer, or noise), on the scripted wire's virtual clock. fuzz_usb_driver.cpp
// implements the platform's USB driver interface on top of it.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "scripted_wire.h"

namespace qvfuzz {

struct UsbInterface {
    std::string path;
    bool pathReadable = true;
    bool identifierReadable = true;
    std::string identifier;
};

// The report number of a report the instrument sent unasked.
constexpr int kUnasked = -2;

struct UsbReply {
    std::int64_t arrival = 0;
    int report = kNoRequest;
    int sentAfter = kNoRequest;  // unasked: the last report written when it was sent
    std::vector<std::uint8_t> bytes;
    bool fails = false;  // the read completes with an error instead
};

struct ScriptedUsb {
    static ScriptedUsb& instance();

    // Starts a run: interfaces and replies from now on come from this input.
    void reset(FuzzedDataProvider* input);
    // Lists 0 to 40 interfaces, or none at all when the listing fails (returns false).
    bool listInterfaces();

    FuzzedDataProvider* input = nullptr;
    // A reply that missed its read, and an unasked report, stay queued for the next read, as the
    // instrument's endpoint buffer keeps them; the transport must read them out before its next
    // report.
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

    int lastReport = kNoRequest;    // reports written, numbered from 0
    std::int64_t lastWriteAt = -1;  // when the last write completed
    std::vector<std::uint8_t> lastReportBytes;
    std::vector<std::uint8_t> lastReplyBytes;  // what an unasked repeat repeats
    std::deque<UsbReply> replies;              // in order of arrival
    // The bytes of the last report taken since lastReport was written, which a success is built
    // from, and whether it was one the instrument sent unasked that reached the host before that
    // write (the transport must drop those; one that arrives after the write cannot be told from
    // the answer by any means, as replies do not name their report).
    std::vector<ReceivedByte> received;
    bool strayBeforeWriteTaken = false;
    // Reports whose reply may be taken as a later answer: a report sent unasked was taken while
    // replies were on their way, so the transport's count of what is owed is off by one, until
    // a report goes out while no reply is on its way.
    std::set<int> displaced;
    bool displacing = false;
    bool replyOnItsWay() const;
};

}  // namespace qvfuzz
