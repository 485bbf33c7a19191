#include "diagnostics/trace.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/clock.h"
#include "qvconnector_version.h"

namespace qv::trace {

namespace detail {
std::atomic<bool> enabled{false};
}

namespace {

std::once_flag startOnce;
std::mutex writeLock;
std::FILE* sink = nullptr;
std::atomic<int> instanceCount{0};

// Hex digits of the longest reply a link receives; longer runs are cut and marked.
constexpr std::size_t kMaxHexBytes = 1024;

void openSink() {
    const char* setting = std::getenv("QVCONNECTOR_TRACE");
    if (setting == nullptr || setting[0] == '\0' || std::strcmp(setting, "0") == 0) return;
    if (std::strcmp(setting, "1") == 0) {
        sink = stderr;
    } else {
        sink = std::fopen(setting, "a");
        if (sink == nullptr) return;
    }
    detail::enabled.store(true, std::memory_order_release);
    // The first line names the line format, so that readers can tell what they are reading.
    Line(0, "trace").number("format", 1).text("library", QVCONNECTOR_VERSION_STRING);
}

}  // namespace

void start() { std::call_once(startOnce, openSink); }

int nextInstanceNumber() { return instanceCount.fetch_add(1, std::memory_order_relaxed) + 1; }

Line::Line(int instance, const char* event) {
    const std::int64_t micros = platform::monotonicMicros();
    const int written = std::snprintf(buffer_, kCapacity, "qvconnector %lld.%06lld #%d %s",
                                      static_cast<long long>(micros / 1000000),
                                      static_cast<long long>(micros % 1000000), instance, event);
    length_ = written > 0 ? static_cast<std::size_t>(written) : 0;
}

Line::~Line() {
    // Room for the line break is always kept by append().
    buffer_[length_++] = '\n';
    if (sink == nullptr) return;
    const std::lock_guard<std::mutex> guard(writeLock);
    std::fwrite(buffer_, 1, length_, sink);
    std::fflush(sink);
}

void Line::append(const char* text, std::size_t length) {
    const std::size_t room = kCapacity - 1 - length_;
    const std::size_t taken = length < room ? length : room;
    std::memcpy(buffer_ + length_, text, taken);
    length_ += taken;
}

void Line::appendKey(const char* key) {
    append(" ", 1);
    append(key, std::strlen(key));
    append("=", 1);
}

Line& Line::text(const char* key, const char* value) {
    appendKey(key);
    // Values never hold spaces, so that every line splits cleanly into its pairs.
    for (const char* c = value; *c != '\0'; ++c) {
        const unsigned char byte = static_cast<unsigned char>(*c);
        const char safe = (byte <= ' ' || byte == 0x7F) ? '_' : *c;
        append(&safe, 1);
    }
    return *this;
}

Line& Line::number(const char* key, long long value) {
    char digits[24];
    const int written = std::snprintf(digits, sizeof digits, "%lld", value);
    appendKey(key);
    if (written > 0) append(digits, static_cast<std::size_t>(written));
    return *this;
}

Line& Line::hex(const char* key, const void* bytes, std::size_t length) {
    static const char kDigits[] = "0123456789abcdef";
    appendKey(key);
    const auto* data = static_cast<const unsigned char*>(bytes);
    const std::size_t shown = length < kMaxHexBytes ? length : kMaxHexBytes;
    for (std::size_t i = 0; i < shown; ++i) {
        const char pair[2] = {kDigits[data[i] >> 4], kDigits[data[i] & 0xF]};
        append(pair, 2);
    }
    if (shown < length) append("...", 3);
    return *this;
}

}  // namespace qv::trace
