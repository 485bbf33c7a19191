// An instrument on USB for the Windows tests under Wine: the native usb_pty_instrument program,
// which makes the driver pipe of an interface path a pseudo-terminal and answers the reports
// that the library writes to it (see tests/windows/native/usb_pty_instrument.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace wintest {

using Bytes = std::vector<std::uint8_t>;

struct PtyScript {
    // Answers to the reports that expect one, in order; an empty answer is no answer at all.
    // Reports past the last answer get none.
    std::vector<Bytes> answers;
    // When not 0, each answer goes out in two halves, this many milliseconds apart.
    int splitMs = 0;
    // Reports the instrument sends unasked: at once, before the library opens its pipes, and
    // right after the answer of the same index.
    std::vector<Bytes> unaskedAtStart;
    std::vector<std::vector<Bytes>> unaskedAfter;
};

class PtyInstrument {
  public:
    // Serves the driver pipe of `interfacePath` ("\\?\usb#...", as the platform lists it).
    PtyInstrument(const std::string& interfacePath, const PtyScript& script);
    ~PtyInstrument();  // removes the pipe again
    PtyInstrument(const PtyInstrument&) = delete;
    PtyInstrument& operator=(const PtyInstrument&) = delete;

    bool ready() const { return ready_; }
    const std::string& failure() const { return failure_; }

    // The reports the library wrote so far, in order, after waiting up to timeoutMs for at
    // least `count` of them.
    std::vector<Bytes> reports(std::size_t count = 0, int timeoutMs = 2000) const;

  private:
    qvtest::ChildProcess child_;
    bool ready_ = false;
    std::string failure_;
};

// A 64-byte report with the given first bytes, zero after them.
Bytes report(std::initializer_list<std::uint8_t> head);

}  // namespace wintest
