// An instrument on USB for the Windows tests under Wine, served by a thread of the test process.
//
// The driver pipe of an interface path ("\\?\NAME\MCHP_EP1") is made a message-mode named pipe:
// an object directory \??\NAME holds a symbolic link MCHP_EP1 to the pipe, which Wine resolves
// when no DOS device NAME exists on the disk side. Each report either side writes is one
// message and each read takes at most one, so report boundaries are kept, as on USB. The
// instrument's reports wait in its own queue until the host has a read for them (the pipe holds
// nothing of its own): like an IN endpoint's, they go out in order, one a read, only when asked.
//
// The library opens its write pipe and its read pipe, each a client of its own pipe instance.
// Which client is which is told by their traffic: the write pipe writes, and only the read pipe
// takes a report offered to it.
#pragma once

#include <windows.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wintest {

// How long a test waits for the instrument to see the library's pipe files opened or closed:
// ample for Wine's server on a loaded machine. The wait ends as soon as the count is reached.
constexpr int kHandleWaitMs = 5000;

using Bytes = std::vector<std::uint8_t>;

struct InstrumentScript {
    // Answers to the reports that expect one (all but network writes, which start F9 00), in
    // order; an empty answer is no answer at all. Reports past the last answer get none.
    std::vector<Bytes> answers;
    // When given for an answer: it goes out this many milliseconds after its report arrived. An
    // answer never overtakes an earlier one, as firmware answers in order.
    std::vector<int> answerDelaysMs;
    // When not 0, the first answer goes out as two reports (its halves), this many ms apart.
    int splitMs = 0;
    // Reports the instrument sends unasked: at once (they wait for the library's first reads),
    // and 20 ms after the answer of the same index, when its exchange is over.
    std::vector<Bytes> unaskedAtStart;
    std::vector<std::vector<Bytes>> unaskedAfter;
};

class PipeInstrument {
  public:
    // Serves the driver pipe of `interfacePath` ("\\?\usb#...", as the platform lists it).
    PipeInstrument(const std::string& interfacePath, const InstrumentScript& script);
    ~PipeInstrument();  // removes the pipe and its names again
    PipeInstrument(const PipeInstrument&) = delete;
    PipeInstrument& operator=(const PipeInstrument&) = delete;

    bool ready() const { return ready_; }
    // Why it is not ready, or what went wrong while serving ("" when nothing did).
    std::string failure() const;

    // The reports the library wrote so far, in order, after waiting up to timeoutMs for at
    // least `count` of them.
    std::vector<Bytes> reports(std::size_t count = 0, int timeoutMs = 2000) const;

    // Queues a report the instrument sends unasked, behind what is queued already.
    void send(const Bytes& report);
    // Waits up to timeoutMs until the library has read every report queued so far.
    bool waitDelivered(int timeoutMs) const;

    // How many of the library's pipe handles are open on the instrument, after waiting up to
    // timeoutMs for that number to become `count`.
    int openHandles(int count, int timeoutMs) const;

  private:
    struct End;
    struct Outgoing {
        Bytes bytes;
        std::int64_t dueMs;
    };

    void serve();
    bool createNames(const std::string& interfacePath);
    bool addListeningEnd();
    void onConnected(End& end);
    void onReceived(End& end, DWORD size);
    void onClosed(End& end);
    void scheduleAnswer(std::int64_t nowMs);
    void startNextWrite(std::int64_t nowMs);
    void onWritten(End& end);
    bool cancelWrite(End& end);  // true when the write was read all the same
    int waitTimeoutMs(std::int64_t nowMs) const;
    void fail(const std::string& why);

    InstrumentScript script_;
    std::wstring pipeName_;
    std::vector<HANDLE> names_;  // the object directories and the link, removed with them
    std::vector<End*> ends_;     // in the order they were made
    int endsMade_ = 0;
    std::size_t answered_ = 0;
    std::int64_t lastAnswerDueMs_ = 0;
    End* reader_ = nullptr;  // the connected end the library reads from, once known

    HANDLE stop_ = nullptr;
    HANDLE wake_ = nullptr;
    std::thread thread_;
    bool ready_ = false;
    bool listening_ = false;  // the first instances wait for the library's opens

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::deque<Outgoing> outgoing_;
    std::vector<Bytes> reports_;
    int openHandles_ = 0;
    std::string failure_;
};

// A 64-byte report with the given first bytes, zero after them.
Bytes report(std::initializer_list<std::uint8_t> head);

}  // namespace wintest
