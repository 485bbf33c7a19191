#include "diagnostics/trace.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "platform/clock.h"
#include "platform/trace_sink.h"
#include "qvconnector_version.h"

namespace qv::trace {

namespace detail {
std::atomic<bool> enabled{false};
std::atomic<bool> reasonsEnabled{false};
}  // namespace detail

namespace {

// One sink and what it still owes: the lines it could not take since the last one it took, and
// the rest of a line it took only part of. That rest is finished before any other line is
// written there, so that lines never mix; until then every new line is lost (and counted).
struct Channel {
    platform::TraceSink sink;
    unsigned long long lostLines = 0;
    char unfinished[Line::kCapacity];
    std::size_t unfinishedLength = 0;
};

std::once_flag startOnce;
// Set once the setting has been read, so that every later call skips call_once, which reaches
// its thread-locals through the dynamic linker on every use.
std::atomic<bool> started{false};
// Held only for writes that never wait, so instances on other threads are never held up. Taken
// around fork, so that a child never starts with it held by a thread the child does not have.
std::mutex writeLock;
Channel wire;
Channel reasons;
std::atomic<int> instanceCount{0};

// Hex digits of the longest reply a link receives; longer runs are cut and marked.
constexpr std::size_t kMaxHexBytes = 1024;

void lockForFork() { writeLock.lock(); }
void unlockAfterFork() { writeLock.unlock(); }

// True when no part of an earlier line is still waiting to be written. Under writeLock.
bool finishUnfinished(Channel& channel) {
    if (channel.unfinishedLength == 0) return true;
    const std::size_t taken =
        platform::writeTraceSome(channel.sink, channel.unfinished, channel.unfinishedLength);
    std::memmove(channel.unfinished, channel.unfinished + taken, channel.unfinishedLength - taken);
    channel.unfinishedLength -= taken;
    return channel.unfinishedLength == 0;
}

// Writes one whole line (ending in its line break) or counts it lost. Under writeLock.
void writeWhole(Channel& channel, const char* line, std::size_t length) {
    if (!finishUnfinished(channel)) {
        ++channel.lostLines;
        return;
    }
    const std::size_t taken = platform::writeTraceSome(channel.sink, line, length);
    if (taken == 0 || (taken < length && platform::takeBackTraceBytes(channel.sink, taken))) {
        ++channel.lostLines;
        return;
    }
    // The line is written, or its rest will be before the next one: the count it carried is told.
    channel.lostLines = 0;
    std::memcpy(channel.unfinished, line + taken, length - taken);
    channel.unfinishedLength = length - taken;
}

// Ends the line of `length` bytes in `buffer` with this channel's lost count and a line break,
// and writes it there. The buffer keeps Line's tail room free for both. Under writeLock.
void writeTo(Channel& channel, char* buffer, std::size_t length) {
    if (channel.lostLines > 0) {
        const int written = std::snprintf(buffer + length, Line::kCapacity - length, " lost=%llu",
                                          channel.lostLines);
        if (written > 0) length += static_cast<std::size_t>(written);
    }
    buffer[length++] = '\n';
    writeWhole(channel, buffer, length);
}

// Writes all of `text` that the sink takes, piece after piece, while it takes any.
void writeAllTaken(const platform::TraceSink& target, const char* text, std::size_t length) {
    while (length > 0) {
        const std::size_t piece = length < Line::kCapacity ? length : Line::kCapacity;
        const std::size_t taken = platform::writeTraceSome(target, text, piece);
        if (taken == 0) return;
        text += taken;
        length -= taken;
    }
}

// The user asked for a trace, so a sink that cannot be had is said once, where it cannot be
// missed, with the setting whole however long it is.
void reportUnopenedSink(const char* what, const char* setting, const char* why) {
    static const char kPrefix[] = "qvconnector: ";
    static const char kCannot[] = " is off: cannot open ";
    const std::size_t whatLength = std::strlen(what);
    const std::size_t settingLength = std::strlen(setting);
    const std::size_t whyLength = std::strlen(why);
    const std::size_t length =
        sizeof kPrefix - 1 + whatLength + sizeof kCannot - 1 + settingLength + 2 + whyLength + 2;
    std::unique_ptr<char[]> message(new (std::nothrow) char[length]);
    if (!message) return;
    char* at = message.get();
    std::memcpy(at, kPrefix, sizeof kPrefix - 1);
    at += sizeof kPrefix - 1;
    std::memcpy(at, what, whatLength);
    at += whatLength;
    std::memcpy(at, kCannot, sizeof kCannot - 1);
    at += sizeof kCannot - 1;
    std::memcpy(at, setting, settingLength);
    at += settingLength;
    std::memcpy(at, " (", 2);
    std::memcpy(at + 2, why, whyLength);
    std::memcpy(at + 2 + whyLength, ")\n", 2);
    platform::TraceSink standardError;
    if (!platform::openStandardErrorSink(&standardError)) return;
    writeAllTaken(standardError, message.get(), length);
    platform::closeTraceSink(&standardError);
}

// The setting as the environment holds it when the trace starts; null when it is not set.
std::unique_ptr<char[]> readSetting(const char* name) {
    std::size_t length = 0;
    char first[256];
    if (!platform::readTraceSetting(name, first, sizeof first, &length)) return nullptr;
    std::unique_ptr<char[]> value(new (std::nothrow) char[length + 1]);
    if (!value) return nullptr;
    if (length < sizeof first) {
        std::memcpy(value.get(), first, length + 1);
        return value;
    }
    // Set anew since the first look: whatever it holds now, if it still fits.
    std::size_t again = 0;
    if (!platform::readTraceSetting(name, value.get(), length + 1, &again) || again > length) {
        return nullptr;
    }
    return value;
}

// Opens the sink the variable `name` names: nothing for unset, empty or "0", standard error for
// "1", else the file. `what` names the output in the report of a sink that cannot be opened.
bool openChannel(const char* name, const char* what, Channel& channel) {
    const std::unique_ptr<char[]> value = readSetting(name);
    const char* setting = value.get();
    if (setting == nullptr || setting[0] == '\0' || std::strcmp(setting, "0") == 0) return false;
    char why[128] = "standard error cannot be reached";
    const bool opened = std::strcmp(setting, "1") == 0
                            ? platform::openStandardErrorSink(&channel.sink)
                            : platform::openTraceFile(setting, &channel.sink, why, sizeof why);
    if (!opened) reportUnopenedSink(what, setting, why);
    return opened;
}

void openSinks() {
    const bool wireOpened = openChannel("QVCONNECTOR_TRACE", "the trace", wire);
    const bool reasonsOpened = openChannel("QVCONNECTOR_REASONS", "the reasons output", reasons);
    if (!wireOpened && !reasonsOpened) return;
    platform::guardAcrossFork(lockForFork, unlockAfterFork);
    detail::enabled.store(wireOpened, std::memory_order_release);
    detail::reasonsEnabled.store(reasonsOpened, std::memory_order_release);
    // The first line names the line format, so that readers can tell what they are reading.
    Line(0, "trace", Reach::WireAndReasons)
        .number("format", 1)
        .text("library", QVCONNECTOR_VERSION_STRING);
}

}  // namespace

void start() {
    if (started.load(std::memory_order_acquire)) return;
    std::call_once(startOnce, openSinks);
    started.store(true, std::memory_order_release);
}

int nextInstanceNumber() { return instanceCount.fetch_add(1, std::memory_order_relaxed) + 1; }

Line::Line(int instance, const char* event, Reach reach) : reach_(reach) {
    const std::int64_t micros = platform::monotonicMicros();
    const int written =
        std::snprintf(buffer_, kCapacity - kTailRoom, "qvconnector %lld.%06lld #%d %s",
                      static_cast<long long>(micros / 1000000),
                      static_cast<long long>(micros % 1000000), instance, event);
    const std::size_t limit = kCapacity - kTailRoom - 1;  // what snprintf may have stored
    const std::size_t size = written > 0 ? static_cast<std::size_t>(written) : 0;
    length_ = size < limit ? size : limit;
}

Line::~Line() {
    const bool toWire = on();
    const bool toReasons =
        reach_ == Reach::WireAndReasons && detail::reasonsEnabled.load(std::memory_order_acquire);
    if (!toWire && !toReasons) return;
    const std::lock_guard<std::mutex> guard(writeLock);
    // append() keeps room for a lost count and the line break; each sink adds its own.
    if (toWire) writeTo(wire, buffer_, length_);
    if (toReasons) writeTo(reasons, buffer_, length_);
}

void Line::append(const char* text, std::size_t length) {
    const std::size_t room = kCapacity - kTailRoom - length_;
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
