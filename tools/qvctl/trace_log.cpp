#include "trace_log.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "console.h"

namespace qvctl {
namespace {

constexpr const char* kVariable = "QVCONNECTOR_TRACE";

// Gives 0 for a file that cannot be opened, so one that the library has yet to create is read from
// its start.
long long fileSize(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return 0;
    std::fseek(file, 0, SEEK_END);
    const long long size = std::ftell(file);
    std::fclose(file);
    return size < 0 ? 0 : size;
}

}  // namespace

TraceLog::TraceLog(bool echo) : echo_(echo) {
    const char* existing = std::getenv(kVariable);
    const std::string value = existing ? existing : "";
    // Unset, empty, "0" and "1" lead to a private file; any other value is a file name, and that
    // file is not removed at the end because ownsFile_ stays false.
    if (!value.empty() && value != "0" && value != "1") {
        path_ = value;  // the user's own file: read what this run adds to it
        offset_ = fileSize(path_);
    } else {
        if (value == "1") echo_ = true;
        path_ = createPrivateFile();
        ownsFile_ = !path_.empty();
        if (ownsFile_) setEnvironment(kVariable, path_);
    }
    // Started last, because the thread reads path_, offset_ and echo_ as soon as it runs.
    if (echo_) echoThread_ = std::thread([this] { echoLoop(); });
}

TraceLog::~TraceLog() { finish(); }

void TraceLog::finish() {
    stopping_ = true;
    // Joined before mutex_ is taken: the echo thread needs that mutex to end its round, so joining
    // with it held could deadlock. The read below then picks up what came after the thread's last
    // round.
    if (echoThread_.joinable()) echoThread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    if (finished_) return;
    finished_ = true;
    readNewLines();
    if (ownsFile_) std::remove(path_.c_str());
}

ConnectorInstance* TraceLog::createInstance(const ConnectorConfig& config, int* number) {
    std::lock_guard<std::mutex> lock(mutex_);
    readNewLines();
    const std::size_t before = events_.size();
    ConnectorInstance* instance = qvconnector_createInstance(&config);
    *number = kUnknownInstance;
    if (instance == nullptr) return nullptr;
    // The library writes the `create` line before it returns the instance. Only lines written
    // since are looked at: an earlier line for the same handle names a destroyed instance.
    readNewLines();
    const std::vector<TraceEvent> added(events_.begin() + static_cast<std::ptrdiff_t>(before),
                                        events_.end());
    *number = qvconnector::trace::instanceNumber(added, instance).value_or(kUnknownInstance);
    return instance;
}

std::size_t TraceLog::mark() {
    std::lock_guard<std::mutex> lock(mutex_);
    readNewLines();
    // Counts dropped events too, so a mark keeps its meaning after forgetOlderThan() shortens the
    // list.
    return forgotten_ + events_.size();
}

std::vector<TraceEvent> TraceLog::since(std::size_t mark, int instance) {
    std::lock_guard<std::mutex> lock(mutex_);
    readNewLines();
    std::vector<TraceEvent> events;
    if (instance == kUnknownInstance) return events;
    // With 100 events forgotten, mark 130 starts at index 30, while mark 80 points at dropped
    // events and starts at 0.
    const std::size_t first = mark > forgotten_ ? mark - forgotten_ : 0;
    for (std::size_t i = first; i < events_.size(); ++i) {
        if (instance == 0 || events_[i].instance == instance) events.push_back(events_[i]);
    }
    return events;
}

void TraceLog::forgetOlderThan(double keepSeconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    readNewLines();
    if (events_.empty()) return;
    // Age is measured against the newest event, not the current time: with the newest at 500 s and
    // keepSeconds 60, events before 440 s go.
    const double oldest = events_.back().seconds - keepSeconds;
    std::size_t drop = 0;
    while (drop < events_.size() && events_[drop].seconds < oldest) ++drop;
    events_.erase(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(drop));
    forgotten_ += drop;
    // The library appends each line in one write, so the file may be emptied under it; a line
    // written between the last read and this only loses its reason.
    constexpr long long kLargeFile = 8 << 20;
    // Emptied only past 8 MiB and with no half-read line waiting, since the rest of that line
    // would be lost. offset_ goes back to 0 only if the resize worked; otherwise old lines would
    // be read twice.
    if (ownsFile_ && partial_.empty() && offset_ > kLargeFile) {
        std::error_code error;
        std::filesystem::resize_file(path_, 0, error);
        if (!error) offset_ = 0;
    }
}

void TraceLog::readNewLines() {
    if (path_.empty()) return;
    FILE* file = std::fopen(path_.c_str(), "rb");
    if (file == nullptr) return;
    if (std::fseek(file, static_cast<long>(offset_), SEEK_SET) == 0) {
        char buffer[4096];
        std::size_t count;
        while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
            offset_ += static_cast<long long>(count);
            partial_.append(buffer, count);
        }
    }
    std::fclose(file);
    // Only whole lines are taken; the library writes each line in one piece.
    std::size_t start = 0;
    for (std::size_t end; (end = partial_.find('\n', start)) != std::string::npos;
         start = end + 1) {
        std::string line = partial_.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (echo_) std::fprintf(stderr, "%s\n", line.c_str());
        if (auto event = qvconnector::trace::parseLine(line)) events_.push_back(std::move(*event));
    }
    partial_.erase(0, start);
    if (echo_) std::fflush(stderr);
}

// The lock is released before the sleep so that other calls can get in between rounds.
void TraceLog::echoLoop() {
    while (!stopping_) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            readNewLines();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
}

}  // namespace qvctl
