/*
 * Draws a spinner and a status text on one line of standard error, from a thread of its own while
 * the creating thread waits. The destructor stops and joins that thread, so the line is gone
 * before later code prints. The status function also runs on the drawing thread, so it must not
 * read what the waiting thread is changing.
 */
#include "progress.h"

#include <cstdio>

#include "console.h"

namespace qvctl {
namespace {

constexpr auto kFirstDraw = std::chrono::milliseconds(150);
constexpr auto kRedraw = std::chrono::milliseconds(100);
const char kSpinner[] = "|/-\\";

}  // namespace

bool progressWanted(bool json, bool traceEchoed) {
    return !json && !traceEchoed && standardErrorIsTerminal();
}

Progress::Progress(bool enabled, std::function<std::string(double)> status)
    : status_(std::move(status)), started_(std::chrono::steady_clock::now()) {
    if (enabled) thread_ = std::thread([this] { loop(); });
}

Progress::~Progress() {
    // The loop notices this after its current sleep, so destruction can take about 100 ms.
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
}

void Progress::loop() {
    const auto firstDraw = started_ + kFirstDraw;
    std::size_t frame = 0;
    while (!stopping_) {
        if (std::chrono::steady_clock::now() >= firstDraw) {
            const auto now = std::chrono::steady_clock::now();
            const double seconds = std::chrono::duration<double>(now - started_).count();
            draw(std::string(1, kSpinner[frame++ % 4]) + " " + status_(seconds));
        }
        std::this_thread::sleep_for(kRedraw);
    }
    if (drawnWidth_ > 0) {
        // Blank the line and leave the cursor at its start for what follows.
        std::fprintf(stderr, "\r%*s\r", static_cast<int>(drawnWidth_), "");
        std::fflush(stderr);
    }
}

void Progress::draw(const std::string& text) {
    const std::size_t width = text.size();
    // Blanks cover the rest of a longer earlier text: 25 characters after 30 get 5 blanks.
    const int padding = drawnWidth_ > width ? static_cast<int>(drawnWidth_ - width) : 0;
    std::fprintf(stderr, "\r%s%*s", text.c_str(), padding, "");
    std::fflush(stderr);
    if (width > drawnWidth_) drawnWidth_ = width;
}

}  // namespace qvctl
