// The report queue's table of cases, run through each platform's backend: Linux on the emulated
// bus (tests/usb/report_queue_test.cpp), Windows under Wine on the named-pipe stand-in
// (tests/windows/pipe_io_test.cpp). Each case sends one-byte reports unasked before the write
// (they reach the host before it starts), writes one request, answered or not, with reports
// right behind the answer, and once everything has arrived takes the queue empty: each take's
// report, whether it came before the write and, after it, whether another waited behind it.
#pragma once

#include <cstdint>
#include <vector>

namespace qvtest {

constexpr std::uint8_t kQueueAnswer = 0xA1;

struct QueueTake {
    std::uint8_t tag;
    bool beforeWrite;
    // After the write: whether another report waited behind it, which decides an answer. Before
    // the write the transport drops the report whatever follows, and the platforms differ in
    // what they have collected by then (Linux the answer too, during the write), so it is not
    // checked there.
    bool another;
};

struct QueueCase {
    const char* name;
    std::vector<std::uint8_t> before;  // sent unasked, delivered before the write starts
    bool answered;                     // the request is answered with kQueueAnswer
    std::vector<std::uint8_t> behind;  // sent right behind the answer
    std::vector<QueueTake> takes;      // in order; the queue is empty after them
};

inline const std::vector<QueueCase>& queueCases() {
    static const std::vector<QueueCase> cases = {
        {"TheAnswerAlone", {}, true, {}, {{kQueueAnswer, false, false}}},
        {"AStrayBeforeTheWrite",
         {0x51},
         true,
         {},
         {{0x51, true, true}, {kQueueAnswer, false, false}}},
        {"SeveralBeforeTheWrite",
         {0x51, 0x52, 0x53},
         true,
         {},
         {{0x51, true, true},
          {0x52, true, true},
          {0x53, true, true},
          {kQueueAnswer, false, false}}},
        {"AReportRightBehindTheAnswer",
         {},
         true,
         {0x61},
         {{kQueueAnswer, false, true}, {0x61, false, false}}},
        {"BeforeAndBehind",
         {0x51},
         true,
         {0x61},
         {{0x51, true, true}, {kQueueAnswer, false, true}, {0x61, false, false}}},
        {"AStrayBeforeAnUnansweredWrite", {0x51}, false, {}, {{0x51, true, false}}},
    };
    return cases;
}

}  // namespace qvtest
