/**
 * @file qvconnector.hpp
 * @brief C++17 interface over the eighteen functions of qvconnector.h, header-only.
 *
 * An Instrument owns one connector instance: it is opened by Instrument::ethernet or
 * Instrument::usb, is move-only, and its destructor closes the connection and destroys the
 * instance. Every failed operation throws Error, whose what() names the operation, the
 * instrument and the reason ("reading the IP address failed on Ethernet instrument 192.168.1.2:
 * no reply within 2 s"); the operation names and the reasons are those of the Python package
 * and qvctl. Nothing else is thrown apart from std::bad_alloc. A register access allocates
 * nothing unless it fails. One Instrument must not be used from two threads at once; separate
 * ones are independent.
 *
 * The reasons come from the library's reasons output (docs/trace.md), which is independent of
 * its wire trace: whatever QVCONNECTOR_TRACE is set to, a failure throws the same reason and
 * kind. When QVCONNECTOR_REASONS is unset, the header points it at a private file for its first
 * call into the library and takes it away again at once (no child process inherits it), reads
 * the library's `fail` line of each failed call back from that file and, on POSIX, removes the
 * file's name at once. A setting of the caller's is kept: a file it names is read, never
 * emptied; with "0" (off) or "1" (standard error), or when another part of the process made the
 * library's first call before the header could name its file, reason() says that there is no
 * reason. The reasons are read with qvconnector::trace, the header's reader of the library's
 * trace lines, which a program may use on a trace file of its own.
 *
 * Instrument::ethernet takes what qvctl takes: four decimal octets or a host name, which the
 * header looks up (within 5 s) to the first IPv4 address the system's resolver gives, so that
 * the library only ever gets dotted text.
 *
 * @code
 * auto instrument = qvconnector::Instrument::ethernet("192.168.1.2");
 * std::cout << qvconnector::dotted(instrument.ip()) << '\n';
 * instrument.writeRegister(40, 0x1234);
 * @endcode
 */
#ifndef QVCONNECTOR_HPP
#define QVCONNECTOR_HPP

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <io.h>
#include <winsock2.h>
#include <ws2tcpip.h>
#ifdef _MSC_VER
#pragma comment(lib, "ws2_32.lib")  // host names are looked up through Winsock
#endif
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "qvconnector.h"

namespace qvconnector {

/** A failed instrument operation: which operation, on which instrument, and why. */
class Error : public std::runtime_error {
  public:
    Error(std::string operation, std::string instrument, std::string reason = {},
          std::string kind = "unknown")
        : std::runtime_error(operation + " failed on " + instrument +
                             (reason.empty() ? "" : ": " + reason)),
          operation_(std::move(operation)),
          instrument_(std::move(instrument)),
          reason_(std::move(reason)),
          kind_(std::move(kind)) {}

    /** The operation, for instance "reading register 20 of page 0". */
    const std::string& operation() const noexcept { return operation_; }
    /** The instrument, for instance "Ethernet instrument 192.168.1.2". */
    const std::string& instrument() const noexcept { return instrument_; }
    /** Why, in the words of the library's `fail` line ("no reply within 2 s", "port 6653
     *  refused, port 7 refused"), or the header's own for what it refuses before any call
     *  ("the register must be 0 to 2047 and the page 0 to 15"). When the trace gives none it
     *  says so: "no reason in the trace", "no reason: reasons are off (QVCONNECTOR_REASONS=0)". */
    const std::string& reason() const noexcept { return reason_; }
    /** The library's kind of the failure: "timeout", "unreachable", "closed", "garbled",
     *  "usb", "address", "busy", "not-open", "unsupported", "argument", "denied" (this user
     *  may not open the USB instrument) or "in-use" (another program holds it); "unknown" when
     *  the trace does not say. Take a kind not listed here (a later library's) as "usb". */
    const std::string& kind() const noexcept { return kind_; }

  private:
    std::string operation_;
    std::string instrument_;
    std::string reason_;
    std::string kind_;
};

namespace detail {

/** A decimal number as the trace writes them ("-3", "5001", "12.345678"), read without the C
 *  locale (whose decimal point may be a comma); nullopt for anything else. */
inline std::optional<double> traceDecimal(const std::string& text) {
    constexpr int kMostDigits = 18;  // an exact integer on the way
    const std::size_t first = !text.empty() && text[0] == '-' ? 1 : 0;
    long long digits = 0;
    int count = 0;
    int fraction = -1;  // digits after the point; -1 before it
    for (std::size_t at = first; at < text.size(); ++at) {
        const char c = text[at];
        if (c == '.' && fraction < 0 && count > 0) {
            fraction = 0;
            continue;
        }
        if (c < '0' || c > '9' || count == kMostDigits) return std::nullopt;
        digits = digits * 10 + (c - '0');
        ++count;
        if (fraction >= 0) ++fraction;
    }
    if (count == 0 || fraction == 0) return std::nullopt;
    double scale = 1;
    for (int i = 0; i < fraction; ++i) scale *= 10;
    const double value = static_cast<double>(digits) / scale;
    return first == 1 ? -value : value;
}

/** A trace line's instance field as a number ("#3" is 3); -1 when it is not `#` and a number. */
inline int traceInstanceField(const std::string& word) {
    constexpr long long kLargest = 2147483647;
    if (word.size() < 2 || word.size() > 11 || word[0] != '#') return -1;
    long long number = 0;
    for (std::size_t at = 1; at < word.size(); ++at) {
        if (word[at] < '0' || word[at] > '9') return -1;
        number = number * 10 + (word[at] - '0');
    }
    return number > kLargest ? -1 : static_cast<int>(number);
}

}  // namespace detail

/**
 * Reading the library's trace (docs/trace.md, format 1): its lines as events, the instance a
 * handle is, and why a call failed as its `fail` line says. The header's own exceptions and qvctl
 * read the trace with these; a program may read a trace file of its own the same way. Nothing
 * here throws but std::bad_alloc, and numbers are read the same whatever the C locale.
 *
 * @code
 * std::ifstream file("trace.log", std::ios::binary);
 * const std::string text{std::istreambuf_iterator<char>(file), {}};
 * for (const qvconnector::trace::Event& event : qvconnector::trace::parseText(text)) {
 *     if (event.name == "timeout")
 *         std::cout << "#" << event.instance << " waited " << event.key("ms") << " ms\n";
 * }
 * @endcode
 */
namespace trace {

/** A reader's words when the trace holds no `fail` line for a call. */
constexpr const char* kNoReason = "no reason in the trace";

/** One trace line: `qvconnector SECONDS #INSTANCE EVENT key=value ...`. */
struct Event {
    /** Seconds on the library's monotonic clock (not the time of day). */
    double seconds = 0;
    /** The instance, numbered from 1 in the order of creation; 0 for the process's own lines. */
    int instance = 0;
    /** The event: "create", "connect", "fail", ... (a reader skips those it does not know). */
    std::string name;
    /** The keys as written: a value's spaces are `_`. */
    std::map<std::string, std::string> keys;

    /** The value of a key, or "" when the line has none. */
    std::string key(const std::string& keyName) const {
        const auto found = keys.find(keyName);
        return found == keys.end() ? std::string() : found->second;
    }
    /** A numeric key (`ms`, `got`, `port`, `lost`, `code`, ...); nullopt when the line has none
     *  or it is not a decimal number. */
    std::optional<double> number(const std::string& keyName) const {
        return detail::traceDecimal(key(keyName));
    }
};

/** A failed call's reason and kind as the trace gives them. */
struct Reason {
    /** The reason, with its spaces back ("no reply within 2 s"), or that there is none. */
    std::string text;
    /** The `fail` line's kind ("timeout", ...); "unknown" when the trace does not say. */
    std::string kind;
};

/** One trace line, with or without its line end ("\n" or "\r\n"); nullopt for a line that is
 *  not a trace line: one that does not start with "qvconnector ", has no time, instance and
 *  event, or holds a word after the event that is not key=value. */
inline std::optional<Event> parseLine(std::string line) {
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string prefix = "qvconnector ";
    if (line.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    std::vector<std::string> words;
    for (std::size_t start = prefix.size(); start < line.size();) {
        std::size_t end = line.find(' ', start);
        if (end == std::string::npos) end = line.size();
        if (end > start) words.push_back(line.substr(start, end - start));
        start = end + 1;
    }
    if (words.size() < 3) return std::nullopt;
    const std::optional<double> seconds = detail::traceDecimal(words[0]);
    Event event;
    event.instance = detail::traceInstanceField(words[1]);
    if (!seconds || event.instance < 0) return std::nullopt;
    event.seconds = *seconds;
    event.name = words[2];
    for (std::size_t i = 3; i < words.size(); ++i) {
        const std::size_t equals = words[i].find('=');
        if (equals == std::string::npos || equals == 0) return std::nullopt;
        event.keys[words[i].substr(0, equals)] = words[i].substr(equals + 1);
    }
    return event;
}

/** The events of a text's trace lines, in order. Only whole lines count: a last line without its
 *  line end is still being written. Other lines are skipped. */
inline std::vector<Event> parseText(const std::string& text) {
    std::vector<Event> events;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        std::optional<Event> event = parseLine(text.substr(start, end - start));
        if (event) events.push_back(std::move(*event));
    }
    return events;
}

/** A handle as `create` lines write it: "0x" and lower-case hex without leading zeros. */
inline std::string handleText(const void* handle) {
    auto value = reinterpret_cast<std::uintptr_t>(handle);
    std::string digits;
    do {
        digits.insert(digits.begin(), "0123456789abcdef"[value % 16]);
        value /= 16;
    } while (value != 0);
    return "0x" + digits;
}

/** The number the latest `create` line for this handle gives its instance; nullopt when none
 *  among the events does. Pass the lines written since just before the instance was created:
 *  an earlier line for the same handle names an instance destroyed since. */
inline std::optional<int> instanceNumber(const std::vector<Event>& events, const void* handle) {
    const std::string text = handleText(handle);
    for (auto event = events.rbegin(); event != events.rend(); ++event) {
        if (event->name == "create" && event->key("handle") == text) return event->instance;
    }
    return std::nullopt;
}

/** Why a call failed: the latest `fail` line of this instance and call among the events (the
 *  lines written during the call), its reason with each `_` a space. `call` is the export's name
 *  without "qvconnector_" ("openConnection"); empty takes the instance's latest `fail` line of
 *  any call. Without such a line the reason is kNoReason, followed by " (N lines lost)" when the
 *  events say lines were lost, and the kind "unknown"; no reason is guessed from other lines. */
inline Reason failureReason(const std::vector<Event>& events, int instance,
                            const std::string& call) {
    long long lost = 0;
    for (auto event = events.rbegin(); event != events.rend(); ++event) {
        lost += static_cast<long long>(event->number("lost").value_or(0));
        if (event->name != "fail" || event->instance != instance) continue;
        if (!call.empty() && event->key("call") != call) continue;
        std::string text = event->key("reason");
        for (char& c : text) c = c == '_' ? ' ' : c;
        if (text.empty()) continue;
        const std::string kind = event->key("kind");
        return {std::move(text), kind.empty() ? "unknown" : kind};
    }
    if (lost == 0) return {kNoReason, "unknown"};
    return {std::string(kNoReason) + " (" + std::to_string(lost) +
                (lost == 1 ? " line" : " lines") + " lost)",
            "unknown"};
}

}  // namespace trace

namespace detail {

constexpr const char* kReasonsVariable = "QVCONNECTOR_REASONS";

#ifdef _WIN32
inline void setReasonsVariable(const char* value) { _putenv_s(kReasonsVariable, value); }
inline void clearReasonsVariable() { _putenv_s(kReasonsVariable, ""); }
inline void emptyFile(std::FILE* file) { (void)_chsize_s(_fileno(file), 0); }
#else
inline void setReasonsVariable(const char* value) { setenv(kReasonsVariable, value, 1); }
inline void clearReasonsVariable() { unsetenv(kReasonsVariable); }
inline void emptyFile(std::FILE* file) { (void)!ftruncate(fileno(file), 0); }
#endif

/** Where the reasons go for this process and how a failed call's `fail` line is read back. */
class TraceTap {
  public:
    /** A point in the trace before a call; position -1 when the trace cannot be read. */
    struct Mark {
        long position = -1;
        unsigned generation = 0;
    };

    static TraceTap& instance() {
        static TraceTap tap;
        return tap;
    }
    TraceTap(const TraceTap&) = delete;
    TraceTap& operator=(const TraceTap&) = delete;

    /** A new instance and the number its `create` line gives it (-1 when the trace does not
     *  say); null when the library could not make one. */
    ConnectorInstance* create(const ConnectorConfig& config, int* number) {
        std::lock_guard<std::mutex> lock(mutex_);
        const long before = end();
        ConnectorInstance* made = choosing([&] { return qvconnector_createInstance(&config); });
        *number = -1;
        if (made == nullptr || file_ == nullptr) return made;
        const auto events = trace::parseText(readFrom(before < 0 ? 0 : before));
        *number = trace::instanceNumber(events, made).value_or(-1);
        return made;
    }

    /** A call of the process (one without an instance), which may be the first into the
     *  library and so the one that has it choose its sinks. */
    template <typename Call>
    auto call(Call library_call) -> decltype(library_call()) {
        std::lock_guard<std::mutex> lock(mutex_);
        return choosing(library_call);
    }

    /** Notes where the trace ends before a call; allocates nothing. */
    Mark begin() {
        std::lock_guard<std::mutex> lock(mutex_);
        Mark mark{end(), generation_};
        if (mark.position < 0) return mark;
        if (owned_ &&
            (mark.position > kHardLimit || (mark.position > kSoftLimit && inFlight_ == 0))) {
            emptyFile(file_);  // the library appends, so its next line starts the file again
            mark = {0, ++generation_};
        }
        ++inFlight_;
        return mark;
    }

    /** After a call that succeeded. */
    void succeeded(const Mark& mark) {
        if (mark.position < 0) return;
        std::lock_guard<std::mutex> lock(mutex_);
        --inFlight_;
    }

    /** After a call that failed: its reason, from its `fail` line. */
    trace::Reason failed(const Mark& mark, int number, const std::string& call) {
        std::string text;
        if (mark.position >= 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            --inFlight_;
            if (none_.empty() && number >= 0) {
                text = readFrom(mark.generation == generation_ ? mark.position : 0);
            }
        }
        if (!none_.empty()) return {none_, "unknown"};
        if (mark.position < 0 || number < 0) return {trace::kNoReason, "unknown"};
        return trace::failureReason(trace::parseText(text), number, call);
    }

  private:
    static constexpr long kSoftLimit = 1L << 20;
    static constexpr long kHardLimit = 16L << 20;

    TraceTap() {
        const char* setting = std::getenv(kReasonsVariable);
        const std::string value = setting ? setting : "";
        if (value == "0") {
            none_ = "no reason: reasons are off (QVCONNECTOR_REASONS=0)";
        } else if (value == "1") {
            none_ = "no reason: reasons go to standard error (QVCONNECTOR_REASONS=1)";
        } else if (!value.empty()) {
            path_ = value;  // the caller's own file: read from where it ends, never emptied
            file_ = std::fopen(path_.c_str(), "rb");
        } else {
            makePrivateFile();
        }
    }
    ~TraceTap() {
        if (file_ != nullptr) std::fclose(file_);
        if (owned_ && !removed_) std::remove(path_.c_str());
    }

    void makePrivateFile() {
        std::error_code error;
        const std::filesystem::path directory = std::filesystem::temp_directory_path(error);
        if (error) return;
        std::random_device random;
        for (int attempt = 0; attempt < 16 && file_ == nullptr; ++attempt) {
            const std::string name = "qvconnector-trace-" + std::to_string(random()) + ".log";
            const std::string path = (directory / name).string();
            std::FILE* created = std::fopen(path.c_str(), "wbx");  // made here, by nobody else
            if (created == nullptr) continue;
            std::fclose(created);
            file_ = std::fopen(path.c_str(), "rb+");
            if (file_ == nullptr) {
                std::remove(path.c_str());
                return;
            }
            path_ = path;
            owned_ = true;
        }
    }

    // Runs a library call with the lock held. The library reads the variable at the first call
    // made into it, so the header's first call runs with its private file named there.
    template <typename Call>
    auto choosing(Call library_call) -> decltype(library_call()) {
        if (chosen_) return library_call();
        chosen_ = true;
        if (owned_) setReasonsVariable(path_.c_str());
        auto result = library_call();
        if (owned_) clearReasonsVariable();  // read now; no child process is to inherit it
        afterFirstCall();
        return result;
    }

    void afterFirstCall() {
        if (file_ == nullptr && !path_.empty()) file_ = std::fopen(path_.c_str(), "rb");
        if (!owned_) return;
        // The library writes its first line as it opens its sink: an empty file means that it
        // chose its sinks before the header could name this one.
        if (end() == 0) {
            none_ =
                "no reason: another user of the library in this process set up its trace "
                "before this program could";
        }
        // The library holds the file open now: on POSIX its name can go at once.
        removed_ = std::remove(path_.c_str()) == 0;
    }

    long end() {
        if (file_ == nullptr || std::fseek(file_, 0, SEEK_END) != 0) return -1;
        return std::ftell(file_);
    }

    std::string readFrom(long position) {
        std::string text;
        const long last = end();
        if (last < 0 || std::fseek(file_, position > last ? last : position, SEEK_SET) != 0) {
            return text;
        }
        char buffer[4096];
        std::size_t count;
        while ((count = std::fread(buffer, 1, sizeof buffer, file_)) > 0)
            text.append(buffer, count);
        std::clearerr(file_);
        return text;
    }

    std::mutex mutex_;
    std::FILE* file_ = nullptr;
    std::string path_;
    bool owned_ = false;
    bool removed_ = false;
    bool chosen_ = false;  // the header has made its first call into the library
    std::string none_;     // why no reason can be had, when none can
    unsigned generation_ = 0;
    int inFlight_ = 0;
};

/** A host name by qvctl's rule: labels of letters, digits and inner hyphens, 1-63 characters
 *  each, 253 in all, one trailing dot allowed, and at least one label that no resolver reads as
 *  a number (so that 127.1 or 0x7f.1 never reaches a resolver). */
inline bool isHostName(std::string name) {
    if (!name.empty() && name.back() == '.') name.pop_back();
    if (name.empty() || name.size() > 253) return false;
    const auto alnum = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    };
    bool anyName = false;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        const std::string label = name.substr(start, dot - start);
        if (label.empty() || label.size() > 63 || !alnum(label.front()) || !alnum(label.back()))
            return false;
        const bool hex =
            label.size() >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X');
        bool numeric = true;
        for (std::size_t i = 0; i < label.size(); ++i) {
            const char c = label[i];
            if (!alnum(c) && c != '-') return false;
            const bool digit = c >= '0' && c <= '9';
            const bool hexDigit = (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
            if (!(digit || (hex && (i < 2 || hexDigit)))) numeric = false;
        }
        anyName = anyName || !numeric;
        start = dot + 1;
    }
    return anyName;
}

/** The bound of a host name's lookup. */
constexpr int kLookupBoundMs = 5000;

/** The first IPv4 address the system's resolver gives for the name (first octet high), within
 *  kLookupBoundMs; false with the reason in *why, in qvctl's words, when there is none. A lookup
 *  that outlasts the bound runs on, on a thread of its own, and its answer is dropped. */
inline bool lookUpIpv4(const std::string& name, std::uint32_t* address, std::string* why) {
    struct Lookup {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        int status = 0;
        bool found = false;
        std::uint32_t address = 0;
    };
    const auto lookup = std::make_shared<Lookup>();
    const auto run = [lookup, name] {
#ifdef _WIN32
        WSADATA data;
        const bool started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
#endif
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        const int status = getaddrinfo(name.c_str(), nullptr, &hints, &found);
        std::lock_guard<std::mutex> lock(lookup->mutex);
        lookup->status = status;
        if (status == 0 && found != nullptr) {
            lookup->found = true;
            lookup->address =
                ntohl(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
        }
        if (found != nullptr) freeaddrinfo(found);
#ifdef _WIN32
        if (started) WSACleanup();
#endif
        lookup->finished = true;
        lookup->done.notify_all();
    };
    try {
        std::thread(run).detach();
    } catch (const std::system_error&) {
        run();  // no thread to be had: the lookup is made here, unbounded
    }
    std::unique_lock<std::mutex> lock(lookup->mutex);
    if (!lookup->done.wait_for(lock, std::chrono::milliseconds(kLookupBoundMs),
                               [&] { return lookup->finished; })) {
        *why = "the host name '" + name + "' was not looked up within " +
               std::to_string(kLookupBoundMs / 1000) + " s";
        return false;
    }
    const int status = lookup->status;
    bool unknown = status == 0 || status == EAI_NONAME || status == EAI_FAMILY;
#ifdef EAI_NODATA
    unknown = unknown || status == EAI_NODATA;
#endif
    if (!lookup->found) {
        *why = unknown ? "no IPv4 address is known for the host name '" + name + "'"
                       : "the host name '" + name +
                             "' could not be looked up: " + std::string(gai_strerror(status));
        return false;
    }
    if (lookup->address == 0xFFFFFFFFu) {
        *why = "the host name '" + name + "' stands for the broadcast address";
        return false;
    }
    *address = lookup->address;
    return true;
}

}  // namespace detail

/** Highest register and page number an access takes. */
constexpr int kMaxRegister = 2047;
constexpr int kMaxPage = 15;
/** Highest register a USB register report carries (it carries no page). */
constexpr int kMaxUsbRegister = 255;
/** The bytes of a USB instrument's reply to a register report. */
constexpr std::size_t kUsbReplyBytes = 20;

/** The address as four dotted octets, the high byte first: 0xC0A80102 is "192.168.1.2". */
inline std::string dotted(std::uint32_t address) {
    return std::to_string(address >> 24) + '.' + std::to_string((address >> 16) & 255) + '.' +
           std::to_string((address >> 8) & 255) + '.' + std::to_string(address & 255);
}

/** The instrument type at each of the 32 USB positions, 0 where there is none. */
inline std::vector<int> listUsb() {
    std::int32_t slots[QVCONNECTOR_USB_SLOTS] = {};
    detail::TraceTap& tap = detail::TraceTap::instance();
    const detail::TraceTap::Mark mark = tap.begin();
    if (!tap.call([&] { return qvconnector_getQVDevices(slots); })) {
        trace::Reason reason = tap.failed(mark, 0, "getQVDevices");
        throw Error("listing USB instruments", "the USB bus", std::move(reason.text),
                    std::move(reason.kind));
    }
    tap.succeeded(mark);
    return std::vector<int>(slots, slots + QVCONNECTOR_USB_SLOTS);
}

/** A MAC address as qvctl and the Python package print it: "02:51:56:00:00:01". */
inline std::string macText(std::uint64_t mac) {
    std::string text;
    for (int shift = 40; shift >= 0; shift -= 8) {
        const unsigned octet = static_cast<unsigned>(mac >> shift) & 255;
        if (!text.empty()) text += ':';
        text += "0123456789abcdef"[octet >> 4];
        text += "0123456789abcdef"[octet & 15];
    }
    return text;
}

/** What one listed USB position answered when asked its MAC (readUsbMacs). */
struct UsbMacReading {
    int position = 0;
    int type = 0;
    bool read = false; /**< mac holds the MAC it reported */
    std::uint64_t mac = 0;
    std::string reason; /**< when not read: why, as Error::reason() gives it */
    std::string kind;   /**< when not read: as Error::kind() gives it */

    /** Its open failed because another program (or instance) holds the instrument. */
    bool inUse() const { return !read && kind == "in-use"; }
};

/** Every listed USB instrument with the MAC it reports, in position order. Unlike listUsb(),
 *  this opens each instrument in turn (claiming it while its MAC is read), so one that another
 *  program holds cannot be read: its reading says why (inUse()). */
std::vector<UsbMacReading> readUsbMacs();

/** One open instrument, reached over Ethernet or USB. */
class Instrument {
  public:
    /** Opens the instrument at this IPv4 address (four decimal octets) or host name, looked up
     *  here, as qvctl does, to the first IPv4 address the resolver gives, within 5 s (a name
     *  with none throws Error of kind "address"). */
    static Instrument ethernet(const std::string& address) {
        if (detail::isHostName(address)) {
            std::uint32_t ip = 0;
            std::string why;
            if (!detail::lookUpIpv4(address, &ip, &why)) {
                throw Error("looking up the host name", "Ethernet instrument " + address,
                            std::move(why), "address");
            }
            const std::string text = dotted(ip);
            Instrument instrument(QVCONNECTOR_ETHERNET, 0, 0,
                                  "Ethernet instrument " + address + " (" + text + ")");
            instrument.open(text.c_str());
            return instrument;
        }
        // Text with a NUL in it would reach the library cut short, as another address.
        if (address.find('\0') != std::string::npos) {
            std::string shown = address;
            for (char& c : shown) c = c == '\0' ? '?' : c;
            throw Error("opening the connection", "Ethernet instrument " + shown,
                        "the address holds a NUL", "address");
        }
        Instrument instrument(QVCONNECTOR_ETHERNET, 0, 0, "Ethernet instrument " + address);
        instrument.open(address.c_str());
        return instrument;
    }

    /** Opens the USB instrument at this position (0 to 31). Type 0 takes the type listUsb()
     *  reports there. */
    static Instrument usb(int position, int type = 0) {
        const std::string where = "USB position " + std::to_string(position);
        if (position < 0 || position >= QVCONNECTOR_USB_SLOTS) {
            throw Error("finding the instrument", where, "the position must be 0 to 31",
                        "argument");
        }
        if (type == 0) type = listUsb()[static_cast<std::size_t>(position)];
        if (type == 0) throw Error("finding the instrument", where, "no instrument there", "usb");
        if (type < 0) {
            throw Error("finding the instrument", where, "the type must be positive", "argument");
        }
        Instrument instrument(QVCONNECTOR_USB, type, position,
                              "USB instrument at position " + std::to_string(position) + " (type " +
                                  std::to_string(type) + ")");
        instrument.open(nullptr);
        return instrument;
    }

    /** Opens the USB instrument that reports this MAC ("02:51:56:00:00:01", either case),
     *  wherever it was plugged in: every listed instrument is opened in turn and its MAC read
     *  (readUsbMacs()); the one found is opened and its MAC read again. Throws Error (kind
     *  "usb") when no instrument read, or more than one, reports it, naming what each position
     *  answered, and when the one opened reports another MAC; kind "argument" for text that is
     *  no MAC. */
    static Instrument usbByMac(const std::string& mac) {
        const std::string where = "usb:mac=" + mac;
        std::uint64_t wanted = 0;
        if (!parseMac(mac, &wanted)) {
            throw Error("finding the instrument", where,
                        "the MAC must be six two-digit hex numbers separated by colons, such as "
                        "02:51:56:00:00:01",
                        "argument");
        }
        const std::vector<UsbMacReading> readings = readUsbMacs();
        const UsbMacReading found = matchMac(wanted, readings);
        Instrument instrument = usb(found.position, found.type);
        instrument.name_ = "USB instrument " + macText(wanted) + " at position " +
                           std::to_string(found.position) + " (type " + std::to_string(found.type) +
                           ")";
        const std::uint64_t now = instrument.mac();
        if (now != wanted) {
            instrument.fail("opening the connection",
                            "the instrument at usb:" + std::to_string(found.position) +
                                " now reports MAC " + macText(now) +
                                " (instruments were plugged in or out since it was found)",
                            "usb");
        }
        return instrument;
    }

    Instrument(Instrument&& other) noexcept
        : instance_(std::exchange(other.instance_, nullptr)),
          number_(std::exchange(other.number_, 0)),
          open_(std::exchange(other.open_, false)),
          usb_(other.usb_),
          name_(std::move(other.name_)) {}
    Instrument& operator=(Instrument&& other) noexcept {
        if (this != &other) {
            release();
            instance_ = std::exchange(other.instance_, nullptr);
            number_ = std::exchange(other.number_, 0);
            open_ = std::exchange(other.open_, false);
            usb_ = other.usb_;
            name_ = std::move(other.name_);
        }
        return *this;
    }
    Instrument(const Instrument&) = delete;
    Instrument& operator=(const Instrument&) = delete;
    ~Instrument() { release(); }

    /** IPv4 address, netmask and gateway, the first octet in the high byte. */
    std::uint32_t ip() {
        return read<std::uint32_t>("reading the IP address", "ipReader", qvconnector_ipReader);
    }
    std::uint32_t netmask() {
        return read<std::uint32_t>("reading the netmask", "maskReader", qvconnector_maskReader);
    }
    std::uint32_t gateway() {
        return read<std::uint32_t>("reading the gateway", "gatewayReader",
                                   qvconnector_gatewayReader);
    }
    /** MAC address, 48 bits. */
    std::uint64_t mac() {
        return read<std::uint64_t>("reading the MAC address", "MACAddrReader",
                                   qvconnector_MACAddrReader);
    }
    /** Board identifier in its decimal form (for instance 3917). */
    std::uint16_t boardId() {
        return read<std::uint16_t>("reading the board id", "boardIdReader",
                                   qvconnector_boardIdReader);
    }
    std::uint16_t firmwareRevision() {
        return read<std::uint16_t>("reading the firmware revision", "boardFwRev",
                                   qvconnector_boardFwRev);
    }
    /** Compatible-mode address (Ethernet only), the first octet in the high byte like ip(), so
     *  that dotted() reads it; the library's own word has it in the low byte. */
    std::uint32_t compatibleIp() {
        return swapOctets(read<std::uint32_t>("reading the compatible-mode address",
                                              "compatibleModeIpReader",
                                              qvconnector_compatibleModeIpReader));
    }

    void setIp(std::uint32_t ip) {
        call("setting the IP address", "ipChanger",
             [&] { return qvconnector_ipChanger(instance_, ip); });
    }
    void setNetmask(std::uint32_t mask) {
        call("setting the netmask", "maskChanger",
             [&] { return qvconnector_maskChanger(instance_, mask); });
    }
    void setGateway(std::uint32_t gateway) {
        call("setting the gateway", "gatewayChanger",
             [&] { return qvconnector_gatewayChanger(instance_, gateway); });
    }
    /** Takes the address as compatibleIp() gives it. */
    void setCompatibleIp(std::uint32_t ip) {
        call("setting the compatible-mode address", "compatibleModeIpChanger",
             [&] { return qvconnector_compatibleModeIpChanger(instance_, swapOctets(ip)); });
    }

    /** The value of register address (0 to 2047) of page (0 to 15), over Ethernet. A USB
     *  instrument answers a register report with 20 bytes, not a value: usbQuery(). */
    std::uint16_t readRegister(int address, int page = 0) {
        std::uint16_t value = 0;
        ethernetAccess(false, address, page, &value);
        return value;
    }
    /** Writes value to register address (0 to 2047) of page (0 to 15), over Ethernet. A USB
     *  report carries no value: usbQuery(address, true). */
    void writeRegister(int address, std::uint16_t value, int page = 0) {
        ethernetAccess(true, address, page, &value);
    }

    /** A USB instrument's 20-byte reply to the register report for register (0 to 255) in the
     *  direction write. The report carries the direction and that one byte, no page and no
     *  value. */
    std::array<std::uint8_t, kUsbReplyBytes> usbQuery(int address, bool write = false) {
        const std::string operation =
            std::string(write ? "writing" : "reading") + " register " + std::to_string(address);
        if (!usb_) {
            fail(operation,
                 "usbQuery is for USB instruments; over Ethernet readRegister and "
                 "writeRegister access the register's value",
                 "unsupported");
        }
        if (address < 0 || address > kMaxUsbRegister) {
            fail(operation, "over USB the register must be 0 to 255", "argument");
        }
        std::uint16_t area[kUsbReplyBytes / 2] = {};
        call(operation.c_str(), "accessRegister", [&] {
            return qvconnector_accessRegister(instance_, write ? 1 : 0, 0, address, area);
        });
        std::array<std::uint8_t, kUsbReplyBytes> reply{};
        for (std::size_t i = 0; i < kUsbReplyBytes; ++i) {
            reply[i] = static_cast<std::uint8_t>(area[i / 2] >> (i % 2 * 8));
        }
        return reply;
    }

    /** Passes value for register address of page to the boot loader; bit 0 of writeFlag sets
     *  the write bit (command protocol). Over USB it enters the boot loader. */
    void bootLoader(int writeFlag, int page, int address, std::uint16_t value) {
        const char* operation = "passing a value to the boot loader";
        if (!rangeOk(address, page)) fail(operation, rangeText(), "argument");
        const std::uint8_t data[2] = {static_cast<std::uint8_t>(value & 255),
                                      static_cast<std::uint8_t>(value >> 8)};
        call(operation, "bootLoader",
             [&] { return qvconnector_bootLoader(instance_, writeFlag, page, address, data); });
    }

  private:
    static bool parseMac(const std::string& text, std::uint64_t* mac) {
        if (text.size() != 17) return false;
        *mac = 0;
        for (std::size_t at = 0; at < text.size(); ++at) {
            const char c = text[at];
            if (at % 3 == 2) {
                if (c != ':') return false;
                continue;
            }
            const int digit = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            if (digit < 0) return false;
            *mac = *mac << 4 | static_cast<std::uint64_t>(digit);
        }
        return true;
    }

    // The one reading that carries the MAC; Error (kind usb) when none or several do.
    static UsbMacReading matchMac(std::uint64_t mac, const std::vector<UsbMacReading>& readings) {
        std::vector<UsbMacReading> found;
        std::string read;
        for (const UsbMacReading& reading : readings) {
            if (reading.read && reading.mac == mac) found.push_back(reading);
            const std::string where = "usb:" + std::to_string(reading.position);
            const std::string answer = reading.read      ? " " + macText(reading.mac)
                                       : reading.inUse() ? std::string(" in use")
                                                         : " not read (" + reading.reason + ")";
            read += (read.empty() ? "" : ", ") + where + answer;
        }
        if (found.size() == 1) return found[0];
        std::string reason;
        if (readings.empty()) {
            reason = "no USB instrument is listed";
        } else if (found.empty()) {
            reason = "no USB instrument reports MAC " + macText(mac) + " (" + read + ")";
        } else {
            std::string positions;
            for (const UsbMacReading& reading : found) {
                positions +=
                    (positions.empty() ? "usb:" : ", usb:") + std::to_string(reading.position);
            }
            reason = std::to_string(found.size()) + " USB instruments report MAC " + macText(mac) +
                     " (" + positions + "): name one by its position";
        }
        throw Error("finding the instrument", "usb:mac=" + macText(mac), reason, "usb");
    }

    Instrument(int kind, int type, int position, std::string name)
        : usb_(kind == QVCONNECTOR_USB), name_(std::move(name)) {
        const ConnectorConfig config = {kind, type, position};
        instance_ = detail::TraceTap::instance().create(config, &number_);
        if (instance_ == nullptr) throw std::bad_alloc();
    }

    void open(const char* address) {
        call("opening the connection", "openConnection",
             [&] { return qvconnector_openConnection(instance_, address); });
        open_ = true;
    }

    void release() noexcept {
        if (open_) qvconnector_closeConnection(instance_);
        qvconnector_destroyInstance(instance_);
        instance_ = nullptr;
        open_ = false;
    }

    static std::uint32_t swapOctets(std::uint32_t word) {
        return (word >> 24) | ((word >> 8) & 0xFF00) | ((word << 8) & 0xFF0000) | (word << 24);
    }

    template <typename Word, typename Reader>
    Word read(const char* operation, const char* export_name, Reader reader) {
        Word word = 0;
        call(operation, export_name, [&] { return reader(instance_, &word); });
        return word;
    }

    // Over USB a report carries no value and only the register's low byte, so an access of a
    // value would send none, or reach another register.
    void ethernetAccess(bool write, int address, int page, std::uint16_t* value) {
        const auto operation = [&] {
            return std::string(write ? "writing" : "reading") + " register " +
                   std::to_string(address) + " of page " + std::to_string(page);
        };
        if (usb_) {
            fail(operation(),
                 write ? "not supported over USB; a USB register report carries no value: "
                         "usbQuery(address, true)"
                       : "not supported over USB; a USB instrument answers a register report "
                         "with a 20-byte reply: usbQuery(address)",
                 "unsupported");
        }
        if (!rangeOk(address, page)) fail(operation(), rangeText(), "argument");
        // The value area has room for a USB reply's 20 bytes, as the library asks.
        std::uint16_t area[kUsbReplyBytes / 2] = {*value};
        detail::TraceTap& tap = detail::TraceTap::instance();
        const detail::TraceTap::Mark mark = tap.begin();
        if (!qvconnector_accessRegister(instance_, write ? 1 : 0, page, address, area)) {
            failed(operation(), tap.failed(mark, traceNumber(), "accessRegister"));
        }
        tap.succeeded(mark);
        *value = area[0];
    }

    static bool rangeOk(int address, int page) {
        return address >= 0 && address <= kMaxRegister && page >= 0 && page <= kMaxPage;
    }
    static std::string rangeText() {
        return "the register must be 0 to " + std::to_string(kMaxRegister) + " and the page 0 to " +
               std::to_string(kMaxPage);
    }

    // One library call, and on failure its reason from the trace.
    template <typename Call>
    void call(const char* operation, const char* export_name, Call library_call) {
        detail::TraceTap& tap = detail::TraceTap::instance();
        const detail::TraceTap::Mark mark = tap.begin();
        if (library_call()) {
            tap.succeeded(mark);
            return;
        }
        failed(operation, tap.failed(mark, traceNumber(), export_name));
    }
    // A call on a moved-from instrument has a null instance, whose lines are the process's.
    int traceNumber() const { return instance_ == nullptr ? 0 : number_; }

    [[noreturn]] void failed(std::string operation, trace::Reason reason) const {
        fail(std::move(operation), std::move(reason.text), std::move(reason.kind));
    }
    [[noreturn]] void fail(std::string operation, std::string reason, std::string kind) const {
        throw Error(std::move(operation), instance_ == nullptr ? "an instrument moved from" : name_,
                    std::move(reason), std::move(kind));
    }

    ConnectorInstance* instance_ = nullptr;
    int number_ = -1;  // in the trace; -1 when the trace does not say
    bool open_ = false;
    bool usb_ = false;
    std::string name_;
};

inline std::vector<UsbMacReading> readUsbMacs() {
    const std::vector<int> types = listUsb();
    std::vector<UsbMacReading> readings;
    for (std::size_t position = 0; position < types.size(); ++position) {
        if (types[position] == 0) continue;
        UsbMacReading reading;
        reading.position = static_cast<int>(position);
        reading.type = types[position];
        try {
            reading.mac = Instrument::usb(reading.position, reading.type).mac();
            reading.read = true;
        } catch (const Error& error) {
            reading.reason = error.reason();
            reading.kind = error.kind();
        }
        readings.push_back(std::move(reading));
    }
    return readings;
}

}  // namespace qvconnector

#endif  // QVCONNECTOR_HPP
