/*
 * Drives one instrument with a random mix of library calls and judges each result against a
 * RegisterTruth. The run loop picks a call, timed() measures and counts it, and the outcome either
 * confirms register values, leaves them uncertain or is noted as a finding. What is known of the
 * registers outlives reconnects, because a request sent on an old connection may still be carried
 * out. The initial register values come from the same setup and must be the ones the simulator was
 * started with.
 */
#include "soak_worker.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>
#include <thread>

#include "qvconnector.h"

namespace soak {
namespace {

struct Location {
    std::uint8_t page;
    std::uint16_t address;
    // The page sits above an 11-bit address, so page 2, address 0x10 is word 0x1010 and page 15,
    // address 5 is word 0x7805. With pages up to 15 and addresses below 0x800, bit 15 stays clear.
    std::uint16_t word() const { return static_cast<std::uint16_t>(page << 11 | address); }
};

// Registers the raw access reads and writes; the boot-loader registers are written only by the
// boot-loader write (a frame write the instrument need not answer) and read by the raw access.
const Location kScratch[] = {{0, 100},  {0, 101},  {0, 102},  {0, 103},
                             {2, 0x10}, {2, 0x11}, {2, 0x12}, {2, 0x13}};
const Location kBootLoader[] = {{15, 5}, {15, 6}};

namespace reg {
// A 32-bit quantity takes two neighbouring words, high half first, and the MAC takes three.
// readPair, changePair and readMac rely on this by counting up from the first word.
constexpr std::uint16_t kIpHigh = 3, kIpLow = 4, kMaskHigh = 5, kMaskLow = 6, kGatewayHigh = 7,
                        kGatewayLow = 8, kFirmware = 9, kCompatibleIndex = 10, kBoardId = 20,
                        kMacHigh = 26, kMacMiddle = 27, kMacLow = 28;
}

// Above 10000 the two bytes are read as separate decimal groups: 0x2A05 is 10757, so it becomes 42
// * 100 + 5 = 4205. Values up to 10000 pass unchanged.
std::uint16_t decimalBoardId(std::uint16_t value) {
    return value > 10000 ? static_cast<std::uint16_t>((value >> 8) * 100 + (value & 0xFF)) : value;
}

// Converts between the register order of an address and the compatible-mode order, and is its own
// inverse: 0x0A000105 becomes 0x0501000A and back.
std::uint32_t byteSwapped(std::uint32_t value) {
    return (value >> 24) | ((value >> 8) & 0xFF00) | ((value << 8) & 0xFF0000) | (value << 24);
}

std::string hex(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// Belongs to a single thread. It keeps references to the setup and the report, so both must
// outlive it. All random choices come from one generator seeded by the setup, but the sequence of
// calls also depends on which of them fail.
class Worker {
  public:
    Worker(const WorkerSetup& setup, const std::map<std::uint16_t, std::uint16_t>& registers,
           WorkerReport* report)
        : setup_(setup),
          random_(setup.seed),
          truth_(setup.horizon),
          report_(*report),
          nextValue_(static_cast<std::uint16_t>(0x1000 + setup.seed % 0x1000)) {
        for (const auto& [word, value] : registers) truth_.define(word, value);
    }

    ~Worker() { qvconnector_destroyInstance(instance_); }

    void run(std::atomic<std::int64_t>& budget, Clock::time_point deadline) {
        // Each pass takes one unit, even when the connection cannot be opened, so an unreachable
        // instrument cannot hold the soak up for ever. The counter may end below zero, as every
        // worker subtracts once more before it stops.
        while (budget.fetch_sub(1) > 0 && Clock::now() < deadline) {
            ++callNumber_;
            if (!open_ && !reopen()) continue;
            step();
            // Two failures in a row suggest that the link is stuck. The 0.3 % chance also
            // exercises reconnecting on a link that works.
            if (failuresInARow_ >= 2 || chance(0.003)) reopen();
        }
        if (instance_ != nullptr) qvconnector_closeConnection(instance_);
    }

    RegisterTruth truth() const { return truth_; }

  private:
    struct Call {
        bool ok;
        Clock::time_point started, ended;
    };

    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(random_) < p; }
    // n must not be zero, since n - 1 would wrap round to the largest size.
    std::size_t pick(std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_);
    }

    // Distinct write values, so a stale answer cannot pass for the value written; kept clear of
    // the small numbers and identity values the instrument holds anyway.
    std::uint16_t freshValue() {
        nextValue_ = static_cast<std::uint16_t>(nextValue_ + 1);
        // After 0xFFFF the counter wraps to 0 and is lifted back to 0x1000, so a value comes round
        // again only after 61440 draws.
        if (nextValue_ < 0x1000) nextValue_ = 0x1000;
        return nextValue_;
    }
    std::uint32_t freshValue32() {
        // The high half is drawn in a statement of its own because the operands of | have no fixed
        // order of evaluation. From 0x1A28 the result is 0x1A291A2A.
        const std::uint32_t high = freshValue();
        return high << 16 | freshValue();
    }

    // The bound of a call of this many register accesses and pauses.
    double accessBound(int accesses, double pausesS = 0) const {
        const Bounds& b = setup_.bounds;
        // The resync time is granted to every access, as any of them may have to recover the link.
        // With 2 s for each part, two accesses and 0.2 s of pauses may take 8.2 s plus the slack.
        // Zero accesses, as for a close, leave only the slack.
        return accesses * (b.accessS + b.resyncS) + pausesS + b.slackS;
    }
    double openBound() const { return setup_.bounds.openS + setup_.bounds.slackS; }

    // Times one call, records it under its name and checks its bound.
    Call timed(const char* name, int accesses, double boundS, const std::function<bool()>& call) {
        // The steady clock is read directly around the call, so that bookkeeping does not count
        // against the bound. Both times are returned because RegisterTruth needs the start of a
        // successful call and the end of a failed one.
        const auto started = Clock::now();
        const bool ok = call();
        const auto ended = Clock::now();
        const double seconds = std::chrono::duration<double>(ended - started).count();
        OperationStats& stats = report_.operations[name];
        ++stats.calls;
        stats.failures += ok ? 0 : 1;
        if (seconds > stats.longestS) stats.longestS = seconds;
        report_.accesses += static_cast<std::uint64_t>(accesses);
        // Opening and closing count here as well, so a successful open clears the streak.
        failuresInARow_ = ok ? 0 : failuresInARow_ + 1;

        if (seconds > boundS) {
            ++report_.pastBound;
            note("past bound", std::string(name) + " took " + std::to_string(seconds) +
                                   " s, bound " + std::to_string(boundS) + " s");
        }
        return {ok, started, ended};
    }

    void note(const std::string& what, const std::string& detail) {
        // Only the text is capped at 20 findings per worker; the counters behind the exit status
        // go on.
        if (report_.findings.size() >= 20) return;
        report_.findings.push_back(
            {what, setup_.config + " instrument " + std::to_string(setup_.instrument) + " (" +
                       setup_.address + ") call " + std::to_string(callNumber_) + ": " + detail});
    }

    void wrong(const char* name, std::uint64_t got, const std::string& expected) {
        ++report_.wrongValues;
        note("wrong value", std::string(name) + " returned true with " + hex(got) +
                                ", the instrument may hold " + expected);
    }

    // Lists the candidates separated by bars, for example "register 0x3 = 0xa00|0x1a29" when a
    // failed write of 0x1A29 may have replaced 0x0A00.
    std::string possibleText(std::uint16_t word) const {
        if (truth_.anything(word)) return "anything";
        std::string text;
        for (const std::uint16_t value : truth_.possible(word)) {
            text += (text.empty() ? "" : "|") + hex(value);
        }
        return "register " + hex(word) + " = " + text;
    }

    bool reopen() {
        if (instance_ != nullptr) {
            timed("closeConnection", 0, accessBound(0),
                  [&] { return qvconnector_closeConnection(instance_) != 0; });
        }
        // One reopen in ten also replaces the instance, so that both a fresh one and one with a
        // history of failures get tested. truth_ is kept in either case.
        if (instance_ == nullptr || chance(0.1)) {
            qvconnector_destroyInstance(instance_);
            const ConnectorConfig config{QVCONNECTOR_ETHERNET, 0, 0};
            instance_ = qvconnector_createInstance(&config);
        }
        open_ = timed("openConnection", 0, openBound(), [&] {
                    return qvconnector_openConnection(instance_, setup_.address.c_str()) != 0;
                }).ok;
        // The pause keeps a refused connection from using up the shared budget in a tight loop.
        if (!open_) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return open_;
    }

    void step() {
        // The thresholds are cumulative, in thousandths: 300 to 519 is a scratch write, hence 22
        // %. The calls that change addresses are kept rare, at 0.7 % for each pair changer and 1.4
        // % for the compatible-mode one.
        const std::size_t roll = pick(1000);
        if (roll < 300) return readScratch();
        if (roll < 520) return writeScratch();
        if (roll < 580) return bootLoaderWrite();
        if (roll < 640) return readBootLoaderRegister();
        if (roll < 700) return readPair("ipReader", qvconnector_ipReader, reg::kIpHigh);
        if (roll < 740) return readPair("maskReader", qvconnector_maskReader, reg::kMaskHigh);
        if (roll < 780)
            return readPair("gatewayReader", qvconnector_gatewayReader, reg::kGatewayHigh);
        if (roll < 830) return readMac();
        if (roll < 880) return readBoardId();
        if (roll < 930) return readFirmware();
        if (roll < 965) return readCompatible();
        if (roll < 972) return changePair("ipChanger", qvconnector_ipChanger, reg::kIpHigh);
        if (roll < 979) return changePair("maskChanger", qvconnector_maskChanger, reg::kMaskHigh);
        if (roll < 986)
            return changePair("gatewayChanger", qvconnector_gatewayChanger, reg::kGatewayHigh);
        return changeCompatible();
    }

    // A read that returned true with value: judged, then taken as the register's value.
    void judgeRead(const char* name, std::uint16_t word, std::uint16_t value, const Call& call) {
        if (!truth_.mayHold(word, value)) {
            wrong(name, value, possibleText(word));
            return;
        }
        truth_.confirmed(word, value, call.started);
    }

    void readAt(const char* name, const Location& location) {
        std::uint16_t value = 0;
        const Call call = timed(name, 1, accessBound(1), [&] {
            return qvconnector_accessRegister(instance_, 0, location.page, location.address,
                                              &value) != 0;
        });
        if (call.ok) judgeRead(name, location.word(), value, call);
    }

    void readScratch() { readAt("accessRegister read", kScratch[pick(std::size(kScratch))]); }
    void readBootLoaderRegister() {
        readAt("accessRegister read", kBootLoader[pick(std::size(kBootLoader))]);
    }

    void writeScratch() {
        const Location& location = kScratch[pick(std::size(kScratch))];
        // Not const, because the library takes a pointer to non-const for reads and writes alike.
        std::uint16_t value = freshValue();
        const Call call = timed("accessRegister write", 1, accessBound(1), [&] {
            return qvconnector_accessRegister(instance_, 1, location.page, location.address,
                                              &value) != 0;
        });
        settleWrite(location.word(), value, call, call.ok);
    }

    // A write that is not known to be done leaves the old value possible beside the new one. Its
    // horizon counts from the end of the call, the latest moment at which the request can have
    // been sent.
    void settleWrite(std::uint16_t word, std::uint16_t value, const Call& call, bool done) {
        if (done) {
            truth_.confirmed(word, value, call.started);
        } else {
            truth_.uncertain(word, value, call.ended);
        }
    }

    void bootLoaderWrite() {
        const Location& location = kBootLoader[pick(std::size(kBootLoader))];
        const std::uint16_t value = freshValue();
        // The library takes the value as bytes, low byte first: 0x1A2B is passed as 0x2B, 0x1A.
        const std::uint8_t data[2] = {static_cast<std::uint8_t>(value),
                                      static_cast<std::uint8_t>(value >> 8)};
        // Over the frame protocol nothing is awaited: sent is all that true says.
        const bool frame = setup_.protocol == Protocol::Frame;
        const Call call = timed("bootLoader", 1, accessBound(1), [&] {
            return qvconnector_bootLoader(instance_, 1, location.page, location.address, data) != 0;
        });
        // On the frame protocol even a successful call is recorded as uncertain, so a later read
        // may see either value. That read then settles it.
        settleWrite(location.word(), value, call, call.ok && !frame);
    }

    using PairReader = QvBool (*)(ConnectorInstance*, std::uint32_t*);
    using PairChanger = QvBool (*)(ConnectorInstance*, std::uint32_t);

    void readPair(const char* name, PairReader reader, std::uint16_t high) {
        std::uint32_t value = 0;
        const Call call =
            timed(name, 2, accessBound(2), [&] { return reader(instance_, &value) != 0; });
        if (!call.ok) return;
        const auto highHalf = static_cast<std::uint16_t>(value >> 16);
        const auto lowHalf = static_cast<std::uint16_t>(value);
        // Both halves are judged before either is confirmed, so a half from a wrong result never
        // enters the truth.
        if (!truth_.mayHold(high, highHalf) || !truth_.mayHold(high + 1, lowHalf)) {
            wrong(name, value, possibleText(high) + ", " + possibleText(high + 1));
            return;
        }
        truth_.confirmed(high, highHalf, call.started);
        truth_.confirmed(high + 1, lowHalf, call.started);
    }

    void changePair(const char* name, PairChanger changer, std::uint16_t high) {
        const std::uint32_t value = freshValue32();
        // Each half is followed by a 100 ms pause.
        const Call call =
            timed(name, 2, accessBound(2, 0.2), [&] { return changer(instance_, value) != 0; });
        // After a failure each half is uncertain on its own, since the high one may have landed
        // without the low one. All four combinations are then accepted.
        settleWrite(high, static_cast<std::uint16_t>(value >> 16), call, call.ok);
        settleWrite(high + 1, static_cast<std::uint16_t>(value), call, call.ok);
    }

    void readMac() {
        std::uint64_t mac = 0;
        const Call call = timed("MACAddrReader", 3, accessBound(3),
                                [&] { return qvconnector_MACAddrReader(instance_, &mac) != 0; });
        if (!call.ok) return;
        // The MAC fills the low 48 bits, so 0x02511A2B3C4D splits into 0x0251, 0x1A2B and 0x3C4D.
        // Anything in the top 16 bits makes the result wrong.
        const std::uint16_t parts[3] = {static_cast<std::uint16_t>(mac >> 32),
                                        static_cast<std::uint16_t>(mac >> 16),
                                        static_cast<std::uint16_t>(mac)};
        for (int i = 0; i < 3; ++i) {
            const auto word = static_cast<std::uint16_t>(reg::kMacHigh + i);
            if (!truth_.mayHold(word, parts[i]) || (mac >> 48) != 0) {
                wrong("MACAddrReader", mac, possibleText(word));
                return;
            }
        }
    }

    void readBoardId() {
        std::uint16_t id = 0;
        const Call call = timed("boardIdReader", 1, accessBound(1),
                                [&] { return qvconnector_boardIdReader(instance_, &id) != 0; });
        if (!call.ok) return;
        // The comparison is made on converted values and nothing is confirmed, because the
        // conversion cannot be undone: 4205 can come from 0x2A05 or from a register holding 4205.
        // The list is not empty here, as no call forgets this register.
        for (const std::uint16_t value : truth_.possible(reg::kBoardId)) {
            if (decimalBoardId(value) == id) return;
        }
        wrong("boardIdReader", id, possibleText(reg::kBoardId) + " (then converted)");
    }

    void readFirmware() {
        std::uint16_t revision = 0;
        const Call call = timed("boardFwRev", 1, accessBound(1),
                                [&] { return qvconnector_boardFwRev(instance_, &revision) != 0; });
        if (call.ok && !truth_.mayHold(reg::kFirmware, revision)) {
            wrong("boardFwRev", revision, possibleText(reg::kFirmware));
        }
    }

    // The compatible-mode pair selects an octet through the index register, so an index write
    // left behind by a failed call on an earlier connection can still land between this call's
    // index and data accesses. While one may, each octet need only be one of the address's
    // octets; otherwise the whole value must be the address.
    void readCompatible() {
        std::uint32_t value = 0;
        const Call call = timed("compatibleModeIpReader", 8, accessBound(8), [&] {
            return qvconnector_compatibleModeIpReader(instance_, &value) != 0;
        });
        if (!call.ok) {
            // The failed read may have left an index write on its way, which could redirect a
            // later compatible-mode call. Forgetting the index makes unsettled() report that until
            // the horizon has passed.
            truth_.forget(reg::kCompatibleIndex, call.ended);
            return;
        }
        // When either half may hold anything there is nothing to judge against, so the read is
        // counted as unchecked, not as correct.
        if (truth_.anything(reg::kIpHigh) || truth_.anything(reg::kIpLow)) {
            ++report_.unchecked;
            return;
        }
        const std::uint32_t ip = byteSwapped(value);
        // Settled is asked for the start of the call, since an index write that could still land
        // then could also land during it.
        const bool strict = !truth_.unsettled(reg::kCompatibleIndex, call.started);
        const bool right =
            strict ? truth_.mayHold(reg::kIpHigh, static_cast<std::uint16_t>(ip >> 16)) &&
                         truth_.mayHold(reg::kIpLow, static_cast<std::uint16_t>(ip))
                   : octetsAmongTheAddress(value);
        if (!right) {
            wrong("compatibleModeIpReader", value,
                  possibleText(reg::kIpHigh) + ", " + possibleText(reg::kIpLow) +
                      (strict ? " (octets in reverse order)" : " (any of their octets)"));
        }
    }

    // Takes every octet of every value either half may hold and ignores position. With 0x0A000105
    // in the registers, 0x0505000A passes because octets may repeat, but 0x0701000A fails on 0x07.
    // The caller has ruled out forgotten halves, whose empty lists would add no octets.
    bool octetsAmongTheAddress(std::uint32_t value) const {
        std::vector<std::uint8_t> octets;
        for (const std::uint16_t word : {reg::kIpHigh, reg::kIpLow}) {
            for (const std::uint16_t half : truth_.possible(word)) {
                octets.push_back(static_cast<std::uint8_t>(half >> 8));
                octets.push_back(static_cast<std::uint8_t>(half));
            }
        }
        for (int i = 0; i < 4; ++i) {
            const auto octet = static_cast<std::uint8_t>(value >> (8 * i));
            if (std::find(octets.begin(), octets.end(), octet) == octets.end()) return false;
        }
        return true;
    }

    void changeCompatible() {
        const std::uint32_t ip = freshValue32();
        const Call call = timed("compatibleModeIpChanger", 12, accessBound(12), [&] {
            return qvconnector_compatibleModeIpChanger(instance_, byteSwapped(ip)) != 0;
        });
        // Success alone is not enough: a stray index write during the call could have sent an
        // octet to the wrong place, so the address is confirmed only when none was outstanding at
        // the start.
        if (call.ok && !truth_.unsettled(reg::kCompatibleIndex, call.started)) {
            truth_.confirmed(reg::kIpHigh, static_cast<std::uint16_t>(ip >> 16), call.started);
            truth_.confirmed(reg::kIpLow, static_cast<std::uint16_t>(ip), call.started);
            return;
        }
        // Octets may have landed in either half, in any mix.
        if (!call.ok) truth_.forget(reg::kCompatibleIndex, call.ended);
        // Once forgotten, a half accepts any value until a confirming call starts a full horizon
        // after this one ended. Until then compatible-mode reads go unchecked.
        truth_.forget(reg::kIpHigh, call.ended);
        truth_.forget(reg::kIpLow, call.ended);
    }

    // A reference, so the address that is filled in once the simulator is running is the one used
    // here.
    const WorkerSetup& setup_;
    std::mt19937_64 random_;
    RegisterTruth truth_;
    WorkerReport& report_;
    std::uint16_t nextValue_;
    ConnectorInstance* instance_ = nullptr;
    bool open_ = false;
    int failuresInARow_ = 0;
    std::uint64_t callNumber_ = 0;
};

}  // namespace

// Depends only on the setup's seed and the given address, so a repeated run starts from the same
// registers. The index register is not among them, which also keeps it out of the final
// comparison.
std::map<std::uint16_t, std::uint16_t> initialRegisters(const WorkerSetup& setup,
                                                        std::uint32_t ip) {
    std::mt19937_64 random(setup.seed ^ 0x5EED);
    // Gives values from 0x1000 to 0xEFFF, so never zero, which is what an undefined register
    // counts as.
    auto any16 = [&random] { return static_cast<std::uint16_t>(0x1000 + random() % 0xE000); };
    // The entries are evaluated in the order written, which ties each random value to its
    // register. The gateway is the address with its last octet set to 1: 0x0A000105 gives
    // 0x0A000101.
    std::map<std::uint16_t, std::uint16_t> registers = {
        {reg::kIpHigh, static_cast<std::uint16_t>(ip >> 16)},
        {reg::kIpLow, static_cast<std::uint16_t>(ip)},
        {reg::kMaskHigh, 0xFFFF},
        {reg::kMaskLow, 0xFF00},
        {reg::kGatewayHigh, static_cast<std::uint16_t>(ip >> 16)},
        {reg::kGatewayLow, static_cast<std::uint16_t>((ip & 0xFF00) | 1)},
        {reg::kFirmware, any16()},
        {reg::kBoardId, any16()},
        {reg::kMacHigh, 0x0251},
        {reg::kMacMiddle, any16()},
        {reg::kMacLow, any16()},
    };
    for (const Location& location : kScratch) registers[location.word()] = any16();
    for (const Location& location : kBootLoader) registers[location.word()] = any16();
    return registers;
}

RegisterTruth runWorker(const WorkerSetup& setup,
                        const std::map<std::uint16_t, std::uint16_t>& registers,
                        std::atomic<std::int64_t>& budget, Clock::time_point deadline,
                        WorkerReport* report) {
    Worker worker(setup, registers, report);
    worker.run(budget, deadline);
    // The truth is copied out before the worker is destroyed, and with it the library instance.
    return worker.truth();
}

}  // namespace soak
