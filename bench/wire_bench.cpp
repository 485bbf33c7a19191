// The cost of the library against the limit of the wire: each register access and open is timed
// against a raw ping-pong of the same bytes on the same connection (the library's own socket,
// found from the instance), the two interleaved in blocks within one run; with libmodbus present,
// modbus_read_registers of one register against a libmodbus server, with its own raw reference.
// Also counts system calls and heap allocations per access, and runs 64 and 256 instances on
// their own threads for aggregate throughput and tail latency. Prints Markdown tables.
//
// Run: scripts/bench.sh (it builds the program and runs it in a private network namespace).
// Simulators listen on 127.77.0.0/16 only (bench_sim.h).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_sim.h"
#include "call_counter.h"
#include "connector/connector_instance.h"
#include "ethernet/command_message.h"
#include "instrument/register_map.h"
#include "qvconnector.h"

#ifdef QVBENCH_WITH_MODBUS
#include <modbus.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;
using qvbench::BenchSim;
using qvbench::CallCounter;
using qvbench::CallCounts;

constexpr std::uint16_t kRegister = 100;
// 20 rounds of 500 give 10,000 timed accesses for each side of a case.
constexpr int kRounds = 20;
constexpr int kAccessesPerBlock = 500;
constexpr int kOpenRounds = 10;
constexpr int kOpensPerBlock = 50;

// ---- Figures -----------------------------------------------------------------------------------

struct Samples {
    // One elapsed time for each successful operation. It is kept apart from the operation count
    // because the silent-wait case stores times alone.
    std::vector<double> micros;
    std::uint64_t operations = 0;
    CallCounts counts;

    // The clock is read before the vector grows, so growth is never timed. Its allocations do fall
    // inside the counted block, but with a doubling vector 10,000 samples need only 15 of them,
    // 0.0015 per operation, which prints as 0.0.
    void add(Clock::time_point start) {
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    // Sorts the samples in place, which is why it is not const and the order of measurement is
    // lost. The index is rounded down: of 10,000 samples, 0.5 picks index 4999, 0.99 picks 9899
    // and 1.0 the largest.
    double quantile(double q) {
        if (micros.empty()) return 0;
        std::sort(micros.begin(), micros.end());
        return micros[static_cast<std::size_t>(q * (micros.size() - 1))];
    }
    double perOperation(std::uint64_t count) const {
        return operations ? static_cast<double>(count) / operations : 0;
    }
};

void printHeader() {
    std::printf(
        "| Case | library median µs | raw median µs | library/raw | library p99 µs | raw p99 µs "
        "| system calls library/raw | allocations library/raw |\n");
    std::printf("|---|---:|---:|---:|---:|---:|---:|---:|\n");
}

void printRow(const char* name, Samples& library, Samples& raw) {
    const double libraryMedian = library.quantile(0.5);
    const double rawMedian = raw.quantile(0.5);
    // A raw median of 0, as from an empty set, prints a ratio of 0 instead of dividing by it.
    std::printf(
        "| %s | %.1f | %.1f | %.2f | %.1f | %.1f | %.1f / %.1f | %.1f / %.1f |\n", name,
        libraryMedian, rawMedian, rawMedian > 0 ? libraryMedian / rawMedian : 0,
        library.quantile(0.99), raw.quantile(0.99),
        library.perOperation(library.counts.systemCalls), raw.perOperation(raw.counts.systemCalls),
        library.perOperation(library.counts.allocations), raw.perOperation(raw.counts.allocations));
    // Shows each row as soon as its case ends, also when the output goes to a pipe.
    std::fflush(stdout);
}

// Adds one block's totals; perOperation() later divides the sums by the operations of all blocks.
void addCounts(Samples& samples, const CallCounts& counts, int operations) {
    samples.counts.systemCalls += counts.systemCalls;
    samples.counts.allocations += counts.allocations;
    samples.operations += operations;
}

// Runs `operation` in interleaved blocks: a block of the library's, then one of the raw
// reference's, `rounds` times. False when an operation failed.
template <typename Library, typename Raw>
bool interleave(int rounds, int perBlock, Library library, Raw raw, Samples* librarySamples,
                Samples* rawSamples) {
    for (int round = 0; round < rounds; ++round) {
        {
            // One counter spans the whole block, so the figures are averages. A raw exchange of
            // one send and one receive makes 1000 calls in a block of 500, and after 20 rounds
            // 20,000 / 10,000 prints as 2.0.
            const CallCounter counter;
            for (int i = 0; i < perBlock; ++i) {
                const Clock::time_point start = Clock::now();
                // A failure ends the whole case at once. The samples then hold times of a block
                // whose counts were never added, so callers print a failure line instead of a row.
                if (!library()) return false;
                librarySamples->add(start);
            }
            addCounts(*librarySamples, counter.read(), perBlock);
        }
        {
            const CallCounter counter;
            for (int i = 0; i < perBlock; ++i) {
                const Clock::time_point start = Clock::now();
                if (!raw()) return false;
                rawSamples->add(start);
            }
            addCounts(*rawSamples, counter.read(), perBlock);
        }
    }
    return true;
}

// ---- The raw reference
// ---------------------------------------------------------------------------

// One request and its reply: a send, and receives until `needed` bytes. On a blocking socket (the
// library's) that is all; on a non-blocking one (libmodbus keeps its socket so) a receive that
// finds nothing yet is followed by a wait for the bytes.
bool rawExchange(int fd, const unsigned char* message, std::size_t length, std::size_t needed) {
    // MSG_NOSIGNAL turns a connection closed by the peer into an error return instead of a SIGPIPE
    // that would end the program. A partial send counts as a failure and is not continued.
    if (::send(fd, message, length, MSG_NOSIGNAL) != static_cast<ssize_t>(length)) return false;
    // The room for the reply limits what needed may be: above 256 the receive length would reach 0
    // and the exchange would fail. The largest value used here is 11.
    unsigned char reply[256];
    std::size_t got = 0;
    while (got < needed) {
        // A reply may arrive in pieces, so each receive appends after the bytes already held.
        const ssize_t count = ::recv(fd, reply + got, sizeof reply - got, 0);
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd entry{fd, POLLIN, 0};
            // Waits without a time limit. The wait goes through the counted poll, so it adds to
            // the raw side's system calls.
            if (::poll(&entry, 1, -1) < 0) return false;
            continue;
        }
        // Zero means that the peer closed the connection before the reply was complete.
        if (count <= 0) return false;
        got += static_cast<std::size_t>(count);
    }
    return true;
}

// The sound limit: what any exchange that must never take an unasked reply as its answer costs
// at the least. Before the request, one non-blocking receive finds out whether anything arrived
// unasked (on a link in step it finds nothing); then the raw exchange.
bool soundExchange(int fd, const unsigned char* message, std::size_t length, std::size_t needed) {
    unsigned char unasked[256];
    if (::recv(fd, unasked, sizeof unasked, MSG_DONTWAIT) >= 0 ||
        (errno != EAGAIN && errno != EWOULDBLOCK)) {
        return false;  // a link in step has nothing waiting
    }
    return rawExchange(fd, message, length, needed);
}

// A blocking connection with Nagle off, as the library makes; -1 when refused.
int rawConnect(const std::string& address, std::uint16_t port) {
    // Together with the caller's close, a raw frame open comes to four counted calls: socket,
    // setsockopt, connect and close. A fallback open makes those four on the refused port and then
    // six more, with a send and a receive for the probe, when the answer comes in one receive.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &remote.sin_addr);
    // A refused connection gives its descriptor back here, so a caller that gets -1 has nothing to
    // close.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// ---- Register accesses
// ---------------------------------------------------------------------------

struct AccessCase {
    const char* name;
    // These arguments must agree with the flags below: a case with frame false needs --no-frame,
    // and one with text true needs the text encoding, or the raw request would not match what the
    // simulator expects.
    std::vector<std::string> simArgs;
    bool write;
    bool frame;
    // Used only for the command protocol; requestOf() ignores it when frame is true.
    bool text;
};

// The request the library sends for the case, and the reply bytes it needs.
std::vector<unsigned char> requestOf(const AccessCase& c, std::size_t* needed) {
    if (c.frame) {
        // A frame request is always 256 bytes long; the bytes not set below stay zero.
        std::vector<unsigned char> request(256, 0);
        const std::uint16_t word =
            c.write ? qv::FrameWord::write(0, kRegister) : qv::FrameWord::read(0, kRegister);
        request[0] = 0xF0;
        // The word goes out low byte first: 0x1234 would be sent as 0x34, 0x12.
        request[4] = static_cast<unsigned char>(word & 0xFF);
        request[5] = static_cast<unsigned char>(word >> 8);
        *needed = c.write ? 1 : 3;
        return request;
    }
    unsigned char message[qv::kCommandMessageCapacity];
    const std::uint16_t word = qv::CommandWord::make(c.write ? 1 : 0, 0, kRegister);
    // The value 0x1234 is the one benchAccess() hands to the library, so both sides write the same
    // thing.
    const std::size_t length = c.write ? qv::buildWriteMessage(c.text, word, 0x1234, message)
                                       : qv::buildReadMessage(c.text, word, message);
    *needed = c.write ? 2 : 4;
    return std::vector<unsigned char>(message, message + length);
}

// Valid only while the instance is open, and on the link the open ended up using. The descriptor
// still belongs to the library, so callers here send and receive on it but never close it.
int socketOf(ConnectorInstance* instance, bool frame) {
    qv::HardwareLayer& layer = *instance->hardwareLayer;
    return static_cast<int>(frame ? layer.frameLink().socket() : layer.commandLink().socket());
}

void benchAccess(const AccessCase& c, int simIndex) {
    const BenchSim sim(simIndex, c.simArgs);
    if (!sim.running()) {
        std::printf("| %s | %s |\n", c.name, sim.failure().c_str());
        return;
    }
    const ConnectorConfig config{QVCONNECTOR_ETHERNET, 0, 0};
    ConnectorInstance* instance = qvconnector_createInstance(&config);
    if (!qvconnector_openConnection(instance, sim.address().c_str())) {
        std::printf("| %s | open failed |\n", c.name);
        qvconnector_destroyInstance(instance);
        return;
    }
    std::size_t needed = 0;
    // The expected length matters beyond the raw side: both sides share one connection, so a reply
    // byte left unread would be met by the library's next access.
    const std::vector<unsigned char> request = requestOf(c, &needed);
    const int fd = socketOf(instance, c.frame);
    // The value a write case sends; a read case overwrites it.
    std::uint16_t value = 0x1234;
    Samples library, raw;
    const bool ok = interleave(
        kRounds, kAccessesPerBlock,
        [&] {
            return qvconnector_accessRegister(instance, c.write ? 1 : 0, 0, kRegister, &value) != 0;
        },
        [&] { return rawExchange(fd, request.data(), request.size(), needed); }, &library, &raw);
    if (ok) {
        printRow(c.name, library, raw);
    } else {
        std::printf("| %s | an access failed |\n", c.name);
    }
    // The raw side has used the library's socket up to here, so the connection is closed only
    // after the last block.
    qvconnector_closeConnection(instance);
    qvconnector_destroyInstance(instance);
}

// Frame reads: the library, the sound limit and the raw exchange, in interleaved blocks on one
// connection. One line: the three medians and the library's ratio to each. `placement` names
// how the run was placed (scripts/bench.sh pins the benchmark and its simulator to one core, or
// lets them float).
bool benchSoundLimit(const char* placement, int simIndex) {
    const BenchSim sim(simIndex, {});
    if (!sim.running()) {
        std::printf("| %s | %s |\n", placement, sim.failure().c_str());
        return false;
    }
    const ConnectorConfig config{QVCONNECTOR_ETHERNET, 0, 0};
    ConnectorInstance* instance = qvconnector_createInstance(&config);
    if (!qvconnector_openConnection(instance, sim.address().c_str())) {
        std::printf("| %s | open failed |\n", placement);
        qvconnector_destroyInstance(instance);
        return false;
    }
    std::size_t needed = 0;
    const std::vector<unsigned char> request =
        requestOf({"frame read", {}, false, true, false}, &needed);
    const int fd = socketOf(instance, true);
    std::uint16_t value = 0;
    const auto library = [&] {
        return qvconnector_accessRegister(instance, 0, 0, kRegister, &value) != 0;
    };
    Samples librarySamples, soundSamples, unusedLibrary, rawSamples;
    const bool ok = interleave(
                        kRounds, kAccessesPerBlock, library,
                        [&] { return soundExchange(fd, request.data(), request.size(), needed); },
                        &librarySamples, &soundSamples) &&
                    interleave(
                        kRounds, kAccessesPerBlock, library,
                        [&] { return rawExchange(fd, request.data(), request.size(), needed); },
                        &unusedLibrary, &rawSamples);
    qvconnector_closeConnection(instance);
    qvconnector_destroyInstance(instance);
    if (!ok) {
        std::printf("| %s | an access failed |\n", placement);
        return false;
    }
    const double libraryMedian = librarySamples.quantile(0.5);
    const double soundMedian = soundSamples.quantile(0.5);
    const double rawMedian = rawSamples.quantile(0.5);
    std::printf("| %s | %.2f | %.2f | %.2f | %.3f | %.3f | %.1f / %.1f |\n", placement,
                libraryMedian, soundMedian, rawMedian, libraryMedian / soundMedian,
                libraryMedian / rawMedian,
                librarySamples.perOperation(librarySamples.counts.systemCalls),
                soundSamples.perOperation(soundSamples.counts.systemCalls));
    return true;
}

void printSoundLimitHeader() {
    std::printf(
        "| Placement | library median µs | sound limit median µs | raw median µs "
        "| library/sound limit | library/raw | system calls library/sound limit |\n");
    std::printf("|---|---:|---:|---:|---:|---:|---:|\n");
}

// ---- Opens
// ----------------------------------------------------------------------------------------

// Opens and closes before the timed opens of the churn case: far more than the ephemeral ports
// that closed connections hold while they wait out their time.
constexpr int kChurnOpens = 20000;

// `churn`: first kChurnOpens untimed opens and closes, so that the timed ones meet a port range
// full of connections waiting out their time.
void benchOpen(const char* name, bool fallback, int simIndex, bool churn = false) {
    // The fallback case starts a simulator without the frame port, so each open has to be refused
    // there before it tries the command port.
    const BenchSim sim(
        simIndex, fallback ? std::vector<std::string>{"--no-frame"} : std::vector<std::string>{});
    if (!sim.running()) {
        std::printf("| %s | %s |\n", name, sim.failure().c_str());
        return;
    }
    const ConnectorConfig config{QVCONNECTOR_ETHERNET, 0, 0};
    ConnectorInstance* instance = qvconnector_createInstance(&config);
    const unsigned char probe[] = {'0', '1'};
    // With churn false the condition fails at once and no untimed open is made. One instance
    // serves these opens and the timed ones.
    for (int i = 0; churn && i < kChurnOpens; ++i) {
        if (!qvconnector_openConnection(instance, sim.address().c_str())) {
            std::printf("| %s | open %d of the churn failed |\n", name, i + 1);
            qvconnector_destroyInstance(instance);
            return;
        }
        qvconnector_closeConnection(instance);
    }
    Samples library, raw;
    const bool ok = interleave(
        kOpenRounds, kOpensPerBlock,
        [&] {
            // The close is inside the timed operation on both sides, so the figures are for an
            // open and its close together.
            const bool opened = qvconnector_openConnection(instance, sim.address().c_str());
            qvconnector_closeConnection(instance);
            return opened;
        },
        [&] {
            if (fallback) {
                // The frame port refuses; then the command port and its probe.
                if (rawConnect(sim.address(), 6653) >= 0) return false;
                const int fd = rawConnect(sim.address(), 7);
                // One byte of answer is enough for the probe. The exchange is skipped when the
                // connection failed, and the descriptor is closed whether or not an answer came.
                const bool answered = fd >= 0 && rawExchange(fd, probe, sizeof probe, 1);
                if (fd >= 0) ::close(fd);
                return answered;
            }
            const int fd = rawConnect(sim.address(), 6653);
            if (fd < 0) return false;
            ::close(fd);
            return true;
        },
        &library, &raw);
    if (ok) {
        printRow(name, library, raw);
    } else {
        std::printf("| %s | an open failed |\n", name);
    }
    qvconnector_destroyInstance(instance);
}

// ---- The reply bound
// ---------------------------------------------------------------------------

// How long an access waits for an instrument that never answers, against the 2 s bound: the
// first access of fresh instances, kSilentThreads at a time, so many samples fit a few seconds.
constexpr int kSilentThreads = 32;
// 32 threads with 3 rounds give 96 waits per case. The p99 is then index 94 of the sorted times,
// the second largest, next to the worst at 95.
constexpr int kSilentRounds = 3;

void benchSilentWait(const char* name, bool command, int simIndex) {
    const BenchSim sim(simIndex, command
                                     ? std::vector<std::string>{"--no-frame", "--fault", "silent"}
                                     : std::vector<std::string>{"--fault", "silent"});
    if (!sim.running()) {
        std::printf("| %s | %s |\n", name, sim.failure().c_str());
        return;
    }
    std::mutex lock;
    Samples waits;
    int failures = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kSilentThreads; ++t) {
        // The threads use the locals of this function by reference, which holds because all are
        // joined before it goes on to print.
        threads.emplace_back([&] {
            const ConnectorConfig config{QVCONNECTOR_ETHERNET, 0, 0};
            for (int round = 0; round < kSilentRounds; ++round) {
                ConnectorInstance* instance = qvconnector_createInstance(&config);
                std::uint16_t value = 0;
                const bool opened = qvconnector_openConnection(instance, sim.address().c_str());
                // The clock starts after the open, so only the wait for the missing reply is
                // measured.
                const Clock::time_point start = Clock::now();
                const bool answered =
                    opened && qvconnector_accessRegister(instance, 0, 0, kRegister, &value);
                // The time is taken before the instance is destroyed and before the lock, so
                // neither teardown nor waiting for other threads lengthens a sample.
                const double micros =
                    std::chrono::duration<double, std::micro>(Clock::now() - start).count();
                qvconnector_destroyInstance(instance);
                const std::lock_guard<std::mutex> guard(lock);
                // An answer is as much a failure as an open that did not work, because this
                // simulator is meant to stay silent. Such rounds add no sample.
                if (!opened || answered) {
                    ++failures;
                } else {
                    waits.micros.push_back(micros);
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    const double worst = waits.quantile(1.0);
    // The samples are in microseconds and the table in milliseconds, hence the divisions by 1000.
    std::printf("| %s | %zu | %.1f | %.1f | %.1f | %d |\n", name, waits.micros.size(),
                waits.quantile(0.5) / 1000, waits.quantile(0.99) / 1000, worst / 1000, failures);
    std::fflush(stdout);
}

// ---- libmodbus
// ------------------------------------------------------------------------------------

#ifdef QVBENCH_WITH_MODBUS
void benchModbus(int simIndex) {
    const std::string address = qvbench::benchAddress(simIndex);
    constexpr int kPort = 1502;
    modbus_t* server = modbus_new_tcp(address.c_str(), kPort);
    int listener = modbus_tcp_listen(server, 1);
    if (listener < 0) {
        std::printf("| libmodbus read_registers | the server could not listen |\n");
        modbus_free(server);
        return;
    }
    // Serves a single connection, on its own thread with its own context, so the client context
    // below is never shared between threads. The loop ends when receiving fails, as it does once
    // the client has closed.
    std::thread serving([server, &listener] {
        // Sixteen holding registers, the kind that function 3 reads; the other tables are empty.
        modbus_mapping_t* mapping = modbus_mapping_new(0, 0, 16, 0);
        if (modbus_tcp_accept(server, &listener) >= 0) {
            std::uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
            for (;;) {
                const int length = modbus_receive(server, query);
                if (length < 0) break;
                if (length > 0) modbus_reply(server, query, length, mapping);
            }
        }
        modbus_mapping_free(mapping);
    });
    modbus_t* client = modbus_new_tcp(address.c_str(), kPort);
    if (std::getenv("QVBENCH_MODBUS_DEBUG")) {
        modbus_set_debug(client, TRUE);
        modbus_set_debug(server, TRUE);
    }
    Samples library, raw;
    bool ok = modbus_connect(client) == 0;
    if (ok) {
        // The raw side borrows the client's own socket, so both sides again use one connection.
        const int fd = modbus_get_socket(client);
        // Raised before each request, so 10,000 raw requests carry 0x4001 to 0x6710. The raw side
        // does not check the number in the reply.
        std::uint16_t transaction = 0x4000;
        std::uint16_t value = 0;
        ok = interleave(
            kRounds, kAccessesPerBlock,
            [&] {
                const bool read = modbus_read_registers(client, 0, 1, &value) == 1;
                if (!read && std::getenv("QVBENCH_MODBUS_DEBUG")) std::perror("library");
                return read;
            },
            [&] {
                // The same request: MBAP header (transaction, protocol 0, length 6, unit 0xFF),
                // function 3, address 0, one register; the reply is 11 bytes.
                ++transaction;
                // Fields of two bytes go high byte first. The length 6 covers unit, function,
                // address and count. The reply's 11 bytes are the 7 of the header, the function, a
                // byte count of 2 and the register itself.
                const unsigned char request[] = {static_cast<unsigned char>(transaction >> 8),
                                                 static_cast<unsigned char>(transaction & 0xFF),
                                                 0,
                                                 0,
                                                 0,
                                                 6,
                                                 0xFF,
                                                 0x03,
                                                 0,
                                                 0,
                                                 0,
                                                 1};
                const bool answered = rawExchange(fd, request, sizeof request, 11);
                if (!answered && std::getenv("QVBENCH_MODBUS_DEBUG")) std::perror("raw");
                return answered;
            },
            &library, &raw);
    }
    if (ok) {
        printRow("libmodbus read_registers (1 register)", library, raw);
    } else {
        std::printf("| libmodbus read_registers | %s |\n", modbus_strerror(errno));
    }
    // The order matters: closing the client ends the server's receive loop, and shutting the
    // listener down wakes an accept that never got a client. Only after that can the join return.
    modbus_close(client);
    modbus_free(client);
    ::shutdown(listener, SHUT_RDWR);
    serving.join();
    ::close(listener);
    // The serving thread uses the server context and the listener, so both are released after the
    // join.
    modbus_close(server);
    modbus_free(server);
}
#endif

// ---- Instances on their own threads
// ---------------------------------------------------------------

// All threads start each phase together.
class PhaseGate {
  public:
    // The number of parties is fixed, and each of them must arrive every time, also after an
    // error, or the others wait for good.
    explicit PhaseGate(int parties) : parties_(parties) {}
    void arriveAndWait() {
        std::unique_lock<std::mutex> lock(mutex_);
        // Waiters watch the generation and not the arrival count, because the count is back at 0,
        // and may be rising for the next phase, before a woken thread gets to look at it. The
        // check also covers spurious wake-ups.
        const int generation = generation_;
        if (++arrived_ == parties_) {
            arrived_ = 0;
            ++generation_;
            changed_.notify_all();
            return;
        }
        changed_.wait(lock, [&] { return generation_ != generation; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int parties_;
    int arrived_ = 0;
    int generation_ = 0;
};

void benchThreads(int threads, int firstSim) {
    constexpr int kPhases = 4;  // library, raw, library, raw
    constexpr auto kPhaseTime = std::chrono::milliseconds(1500);
    std::vector<std::unique_ptr<BenchSim>> sims;
    // All simulators are listening before the first worker starts, so an early return leaves no
    // thread waiting at the gate.
    for (int t = 0; t < threads; ++t) {
        sims.push_back(std::make_unique<BenchSim>(firstSim + t, std::vector<std::string>{}));
        if (!sims.back()->running()) {
            std::printf("| %d threads | %s |\n", threads, sims.back()->failure().c_str());
            return;
        }
    }
    AccessCase frameRead{"", {}, false, true, false};
    std::size_t needed = 0;
    const std::vector<unsigned char> request = requestOf(frameRead, &needed);
    // One more than the workers: the main thread arrives too, and so controls when a phase starts
    // and ends.
    PhaseGate gate(threads + 1);
    // Each worker writes only to its own elements, and the vectors keep their size, so no lock is
    // needed while measuring.
    std::vector<Samples> library(threads), raw(threads);
    std::atomic<int> failures{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // The index is captured by value because the loop changes it while the thread runs.
        workers.emplace_back([&, t] {
            const ConnectorConfig config{QVCONNECTOR_ETHERNET, 0, 0};
            ConnectorInstance* instance = qvconnector_createInstance(&config);
            failures += !qvconnector_openConnection(instance, sims[t]->address().c_str());
            const int fd = socketOf(instance, true);
            for (int phase = 0; phase < kPhases; ++phase) {
                gate.arriveAndWait();
                Samples& samples = phase % 2 == 0 ? library[t] : raw[t];
                // Relaxed order is enough: the gate's mutex already makes the reset of the flag
                // visible before a phase starts, and a late view of the stop costs only another
                // access.
                while (!stop.load(std::memory_order_relaxed)) {
                    const Clock::time_point start = Clock::now();
                    std::uint16_t value = 0;
                    const bool ok =
                        phase % 2 == 0
                            ? qvconnector_accessRegister(instance, 0, 0, kRegister, &value) != 0
                            : rawExchange(fd, request.data(), request.size(), needed);
                    if (!ok) {
                        ++failures;
                        // Leaves the phase but not the thread, which still has to arrive at the
                        // gate below.
                        break;
                    }
                    samples.add(start);
                    ++samples.operations;
                }
                // Holds everyone until the last worker has left its loop. Without it the main
                // thread could clear the flag for the next phase before a slow worker had seen it
                // set.
                gate.arriveAndWait();
            }
            qvconnector_closeConnection(instance);
            qvconnector_destroyInstance(instance);
        });
    }
    for (int phase = 0; phase < kPhases; ++phase) {
        // Cleared before the gate opens, or workers would find the flag still set and skip the
        // phase. The main thread arrives twice per phase, exactly as each worker does.
        stop = false;
        gate.arriveAndWait();
        std::this_thread::sleep_for(kPhaseTime);
        stop = true;
        gate.arriveAndWait();
    }
    for (std::thread& worker : workers) worker.join();

    Samples allLibrary, allRaw;
    for (int t = 0; t < threads; ++t) {
        // The quantiles are taken over the samples of all threads together, so a slow instance
        // shows up in the tail instead of being averaged away.
        allLibrary.micros.insert(allLibrary.micros.end(), library[t].micros.begin(),
                                 library[t].micros.end());
        allRaw.micros.insert(allRaw.micros.end(), raw[t].micros.begin(), raw[t].micros.end());
    }
    // Each side runs in two of the four phases: 1.5 s x 4 / 2 = 3 s. A total of 300,000 reads
    // would print as 100,000 per second.
    const double seconds = std::chrono::duration<double>(kPhaseTime).count() * kPhases / 2;
    const double libraryRate = allLibrary.micros.size() / seconds;
    const double rawRate = allRaw.micros.size() / seconds;
    std::printf("| %d | %.0f | %.0f | %.2f | %.1f | %.1f | %.2f | %d |\n", threads, libraryRate,
                rawRate, rawRate > 0 ? libraryRate / rawRate : 0, allLibrary.quantile(0.99),
                allRaw.quantile(0.99),
                allRaw.quantile(0.99) > 0 ? allLibrary.quantile(0.99) / allRaw.quantile(0.99) : 0,
                failures.load());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    // --sound-limit PLACEMENT: only the frame read against the sound limit, one table row
    // (scripts/bench.sh --sound-limit runs it alternately pinned and floating).
    if (argc == 3 && std::strcmp(argv[1], "--sound-limit") == 0) {
        return benchSoundLimit(argv[2], 0) ? 0 : 1;
    }
    if (argc == 2 && std::strcmp(argv[1], "--sound-limit-header") == 0) {
        printSoundLimitHeader();
        return 0;
    }
    std::printf(
        "Register accesses and opens, library against a raw ping-pong of the same bytes on "
        "the same connection (%d x %d accesses, %d x %d opens per side, interleaved):\n\n",
        kRounds, kAccessesPerBlock, kOpenRounds, kOpensPerBlock);
    printHeader();
    const AccessCase cases[] = {
        {"frame read", {}, false, true, false},
        {"frame write", {}, true, true, false},
        {"command read, binary", {"--no-frame"}, false, false, false},
        {"command read, text", {"--no-frame", "--encoding", "text"}, false, false, true},
    };
    int simIndex = 0;
    const bool modbusOnly = std::getenv("QVBENCH_MODBUS_DEBUG") != nullptr;
    for (const AccessCase& c : cases) {
        if (!modbusOnly) benchAccess(c, simIndex);
        ++simIndex;
    }
    std::printf(
        "\nFrame reads against the sound limit (the raw exchange with one non-blocking "
        "receive first), one run:\n\n");
    printSoundLimitHeader();
    benchSoundLimit("floating", simIndex++);
    std::printf("\n");
    printHeader();
    benchOpen("open, frame protocol", false, simIndex++);
    benchOpen("open, fallback to the command protocol", true, simIndex++);
    benchOpen("open, frame protocol, after 20,000 opens and closes", false, simIndex++, true);
#ifdef QVBENCH_WITH_MODBUS
    benchModbus(simIndex++);
#else
    std::printf("| libmodbus read_registers | not built: libmodbus-dev is not installed |\n");
#endif

    std::printf(
        "\nThe reply wait against an instrument that never answers (the first access of fresh "
        "instances, %d at a time), against the 2 s bound:\n\n",
        kSilentThreads);
    std::printf("| Case | accesses | median ms | p99 ms | worst ms | failures |\n");
    std::printf("|---|---:|---:|---:|---:|---:|\n");
    benchSilentWait("frame protocol", false, simIndex++);
    benchSilentWait("command protocol", true, simIndex++);

    std::printf(
        "\nFrame reads from instances on their own threads, each against its own qvsim "
        "(library and raw phases of 1.5 s, alternating, twice each):\n\n");
    std::printf(
        "| Threads | library reads/s | raw reads/s | library/raw | library p99 µs "
        "| raw p99 µs | p99 library/raw | failures |\n");
    std::printf("|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    benchThreads(64, 254);
    benchThreads(256, 254 + 64);
    return 0;
}
