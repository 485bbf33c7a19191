// The opt-in wire trace: one line per event, to standard error or a file named by
// QVCONNECTOR_TRACE (format in docs/trace.md). Beside it, QVCONNECTOR_REASONS names a sink for
// the `trace`, `create` and `fail` lines alone, so that a program that reads failure reasons
// back has them whatever the wire trace is set to. When both are off, each event costs one test
// of a flag; lines are formatted on the stack and written under a lock, by writes that never
// wait: a line a sink cannot take at once is lost, and the next line written there says how
// many were. A line a sink took only part of is finished before any other line.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace qv::trace {

namespace detail {
extern std::atomic<bool> enabled;
extern std::atomic<bool> reasonsEnabled;
}  // namespace detail

// Reads QVCONNECTOR_TRACE and QVCONNECTOR_REASONS the first time it is called; later calls do
// nothing.
void start();

// The wire trace is on: every event is written.
inline bool on() { return detail::enabled.load(std::memory_order_acquire); }

// Some sink takes the lines that carry reasons (the wire trace, or the reasons sink).
inline bool reasonsOn() { return on() || detail::reasonsEnabled.load(std::memory_order_acquire); }

// Which sinks a line goes to: every event goes to the wire trace; `trace`, `create` and `fail`
// also go to the reasons sink.
enum class Reach { Wire, WireAndReasons };

// A new instance's number for its lines, counting from 1.
int nextInstanceNumber();

// One line, written when the object goes away: Line(3, "reply").text("link", "frame")...
class Line {
  public:
    Line(int instance, const char* event, Reach reach = Reach::Wire);
    ~Line();
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    Line& text(const char* key, const char* value);
    Line& number(const char* key, long long value);
    Line& hex(const char* key, const void* bytes, std::size_t length);

    // At most what a pipe takes in one piece, so that a line is written whole or not at all.
    static constexpr std::size_t kCapacity = 4096;

  private:
    void append(const char* text, std::size_t length);
    void appendKey(const char* key);

    // Kept free at the end for " lost=N" and the line break.
    static constexpr std::size_t kTailRoom = 32;
    char buffer_[kCapacity];
    std::size_t length_ = 0;
    Reach reach_;
};

}  // namespace qv::trace
