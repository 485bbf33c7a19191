// usb_pty_instrument: a stand-in for an instrument on USB, for the Windows tests under Wine.
//
// Wine resolves a path "\\?\NAME\..." through the prefix's DOS device folder, so when
// dosdevices/NAME is a link to a directory, the driver pipe "\\?\NAME\MCHP_EP1" of an interface
// path "\\?\NAME" is that directory's MCHP_EP1. This program makes that entry a link to a
// pseudo-terminal in raw mode and plays the instrument on the terminal's other side: the
// library's write pipe and read pipe are both the terminal, what the library writes arrives here,
// and what is written here is what the library reads.
//
// Each report that arrives is logged on stdout as "report <hex>": 8 bytes for a network write
// (which starts F9 00), 64 bytes for any other report. Every report but a network write is
// answered with the next --reply. Reports nobody asked for (--unasked, --then) are written to
// the terminal as they are, where they wait for the library's next read. Exits 0 on SIGTERM or
// SIGINT, and by itself after 120 s.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr int kLifetimeSeconds = 120;
constexpr std::size_t kReportSize = 64;
constexpr std::size_t kNetworkWriteSize = 8;

volatile sig_atomic_t stopRequested = 0;

void onStopSignal(int) { stopRequested = 1; }

const char kUsage[] =
    "usage: usb_pty_instrument --link PATH [--unasked HEX]... [--reply HEX|- [--then HEX]...]...\n"
    "                          [--split-ms N]\n"
    "  --link PATH    the DOS device entry to create (dosdevices/NAME of the Wine prefix)\n"
    "  --unasked HEX  a report sent at once, before any is asked for\n"
    "  --reply HEX    the answer to the next report that is not a network write, as hex\n"
    "                 bytes; \"-\" answers nothing. Reports past the last --reply get none.\n"
    "  --then HEX     a report sent unasked right after the answer before it\n"
    "  --split-ms N   send each answer in two halves, N ms apart\n";

struct Options {
    std::string link;
    std::vector<Bytes> replies;
    std::vector<bool> silent;
    std::vector<std::vector<Bytes>> after;  // unasked reports following each reply
    std::vector<Bytes> atStart;
    int splitMs = 0;
};

bool parseHex(const std::string& text, Bytes* bytes) {
    if (text.size() % 2 != 0) return false;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        char* end = nullptr;
        const std::string pair = text.substr(i, 2);
        const unsigned long value = std::strtoul(pair.c_str(), &end, 16);
        if (*end != '\0') return false;
        bytes->push_back(static_cast<std::uint8_t>(value));
    }
    return true;
}

bool parseOptions(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) return false;
        const std::string value = argv[++i];
        if (arg == "--link") {
            options->link = value;
        } else if (arg == "--reply") {
            Bytes bytes;
            const bool silent = value == "-";
            if (!silent && !parseHex(value, &bytes)) return false;
            options->replies.push_back(bytes);
            options->silent.push_back(silent);
            options->after.emplace_back();
        } else if (arg == "--unasked" || arg == "--then") {
            Bytes bytes;
            if (!parseHex(value, &bytes)) return false;
            if (arg == "--unasked") {
                options->atStart.push_back(bytes);
            } else if (options->after.empty()) {
                return false;
            } else {
                options->after.back().push_back(bytes);
            }
        } else if (arg == "--split-ms") {
            options->splitMs = std::atoi(value.c_str());
        } else {
            return false;
        }
    }
    return !options->link.empty();
}

std::string hex(const std::uint8_t* data, std::size_t size) {
    std::string out;
    char digits[3];
    for (std::size_t i = 0; i < size; ++i) {
        std::snprintf(digits, sizeof digits, "%02x", data[i]);
        out += digits;
    }
    return out;
}

bool writeAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// The terminal, its directory and the DOS device link; all removed on destruction.
class Terminal {
  public:
    bool open(const std::string& link, std::string* error) {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
            *error = std::string("pseudo-terminal: ") + std::strerror(errno);
            return false;
        }
        termios settings{};
        ::tcgetattr(master_, &settings);
        ::cfmakeraw(&settings);
        ::tcsetattr(master_, TCSANOW, &settings);
        device_ = ::ptsname(master_);
        // Holding the terminal open here keeps the master readable between the library's
        // opens: with no other side open, reads of the master fail.
        keepOpen_ = ::open(device_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);

        char directory[] = "/tmp/qv-usb-pty.XXXXXX";
        if (::mkdtemp(directory) == nullptr) {
            *error = std::string("mkdtemp: ") + std::strerror(errno);
            return false;
        }
        directory_ = directory;
        pipe_ = directory_ + "/MCHP_EP1";
        if (::symlink(device_.c_str(), pipe_.c_str()) != 0) {
            *error = "symlink " + pipe_ + ": " + std::strerror(errno);
            return false;
        }
        ::unlink(link.c_str());
        if (::symlink(directory_.c_str(), link.c_str()) != 0) {
            *error = "symlink " + link + ": " + std::strerror(errno);
            return false;
        }
        link_ = link;
        return true;
    }

    ~Terminal() {
        if (!link_.empty()) ::unlink(link_.c_str());
        if (!pipe_.empty()) ::unlink(pipe_.c_str());
        if (!directory_.empty()) ::rmdir(directory_.c_str());
        if (keepOpen_ >= 0) ::close(keepOpen_);
        if (master_ >= 0) ::close(master_);
    }

    int master() const { return master_; }
    const std::string& device() const { return device_; }

  private:
    int master_ = -1;
    int keepOpen_ = -1;
    std::string device_;
    std::string directory_;
    std::string pipe_;
    std::string link_;
};

std::size_t reportLength(const Bytes& pending) {
    if (pending.size() >= 2 && pending[0] == 0xF9 && pending[1] == 0x00) return kNetworkWriteSize;
    return kReportSize;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parseOptions(argc, argv, &options)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);

    Terminal terminal;
    std::string error;
    if (!terminal.open(options.link, &error)) {
        std::fprintf(stderr, "usb_pty_instrument: %s\n", error.c_str());
        return 1;
    }
    for (const Bytes& stray : options.atStart)
        writeAll(terminal.master(), stray.data(), stray.size());
    std::printf("ready %s\n", terminal.device().c_str());
    std::fflush(stdout);

    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kLifetimeSeconds);
    Bytes pending;
    std::size_t answered = 0;
    while (!stopRequested && std::chrono::steady_clock::now() < end) {
        pollfd entry{terminal.master(), POLLIN, 0};
        if (::poll(&entry, 1, 100) <= 0) continue;
        std::uint8_t chunk[512];
        const ssize_t got = ::read(terminal.master(), chunk, sizeof chunk);
        if (got <= 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        pending.insert(pending.end(), chunk, chunk + got);
        while (pending.size() >= 2 && pending.size() >= reportLength(pending)) {
            const std::size_t length = reportLength(pending);
            std::printf("report %s\n", hex(pending.data(), length).c_str());
            std::fflush(stdout);
            const bool networkWrite = length == kNetworkWriteSize;
            pending.erase(pending.begin(), pending.begin() + static_cast<long>(length));
            if (networkWrite || answered >= options.replies.size()) continue;
            const Bytes& reply = options.replies[answered];
            const bool silent = options.silent[answered];
            ++answered;
            if (silent) continue;
            const std::size_t first = options.splitMs > 0 ? reply.size() / 2 : reply.size();
            writeAll(terminal.master(), reply.data(), first);
            if (first < reply.size()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(options.splitMs));
                writeAll(terminal.master(), reply.data() + first, reply.size() - first);
            }
            for (const Bytes& stray : options.after[answered - 1]) {
                writeAll(terminal.master(), stray.data(), stray.size());
            }
        }
    }
    return 0;
}
