// qvsim-usb: the USB half of qvsim, run by `qvsim usb`. It alone links umockdev, so qvsim itself
// runs without it. It puts emulated instruments on a umockdev testbed, runs PROGRAM under
// umockdev's preloaded library with the testbed's environment, answers PROGRAM's transfers,
// and exits with PROGRAM's status.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "register_file.h"
#include "server.h"
#include "state_file.h"
#include "stop_signal.h"
#include "umockdev_bus.h"
#include "usb_firmware.h"
#include "usb_log.h"
#include "usb_options.h"

namespace {

using namespace qvsim::usb;

constexpr int kExitBadCommandLine = 2;
constexpr int kExitCannotStart = 125;  // as env(1): the program was not started
constexpr char kPreload[] = "libumockdev-preload.so.0";
constexpr int kPumpMs = 2;
// How long the end of a run waits for a log reader that has fallen behind.
constexpr int kFinishLogMs = 300;

// Job control (SIGTSTP, SIGCONT) keeps its usual effect on this process and PROGRAM alike.
constexpr int kForwardedSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGWINCH};

constexpr std::uint32_t kDefaultMask = 0xFFFFFF00;
constexpr std::uint16_t kDefaultBoardId = 0x2711;
constexpr std::uint16_t kDefaultFirmwareRevision = 0x0105;

// Instrument i: the defaults of qvsim, its board id i higher, its address too unless they all
// share one, its MAC as the options give it.
qvsim::InstrumentIdentity identityOf(const UsbOptions& options, std::size_t index) {
    qvsim::InstrumentIdentity identity;
    identity.ip = options.address + (options.sharedAddress ? 0 : static_cast<std::uint32_t>(index));
    identity.mask = kDefaultMask;
    identity.gateway = (identity.ip & kDefaultMask) | 1;
    identity.mac = options.macOf(index);
    identity.boardId = static_cast<std::uint16_t>(kDefaultBoardId + index);
    identity.firmwareRevision = kDefaultFirmwareRevision;
    return identity;
}

struct Emulated {
    std::unique_ptr<qvsim::RegisterFile> registers;
    std::unique_ptr<RegisterFirmware> firmware;
    std::string address;  // "usb:1-1", for the state file's reader
};

// umockdev's own calls (the uevents of a removal, for one) find the testbed's /sys only under
// its preloaded library, so this program runs under it too, as PROGRAM does, which inherits
// it. False when it is not there yet: then this process starts itself anew under it.
bool underPreload() {
    const char* earlier = std::getenv("LD_PRELOAD");
    if (earlier != nullptr && std::strstr(earlier, kPreload) != nullptr) return true;
    std::string preload = kPreload;
    if (earlier != nullptr && *earlier != '\0') preload += std::string(":") + earlier;
    setenv("LD_PRELOAD", preload.c_str(), 1);
    return false;
}

// umockdev makes its testbed's directory in TMPDIR (else /tmp) and cannot go on without it; it
// is tried here first, so that a run that cannot start says why. Empty when it can be made.
std::string testbedDirectoryProblem() {
    const char* variable = std::getenv("TMPDIR");
    const std::string directory = variable != nullptr && *variable != '\0' ? variable : "/tmp";
    std::string probe = directory + "/qvsim-usb.XXXXXX";
    if (mkdtemp(probe.data()) != nullptr) {
        rmdir(probe.c_str());
        return "";
    }
    return "cannot make the testbed's directory in " + directory +
           (variable != nullptr && *variable != '\0' ? " (TMPDIR)" : "") + ": " +
           std::strerror(errno) + "; set TMPDIR to a directory this user may write";
}

// The state file is written when PROGRAM ends; one that could not be written then would lose
// what PROGRAM changed, so the run does not start. Empty when it can be written.
std::string stateFileProblem(const std::string& path) {
    if (path.empty()) return "";
    if (access(path.c_str(), F_OK) == 0) {
        if (access(path.c_str(), R_OK | W_OK) == 0) return "";
        return "cannot write the state file " + path + ": " + std::strerror(errno);
    }
    const std::size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "."
                                  : slash == 0               ? "/"
                                                             : path.substr(0, slash);
    if (access(directory.c_str(), W_OK | X_OK) == 0) return "";
    return "cannot write the state file " + path + " in " + directory + ": " + std::strerror(errno);
}

// Ends PROGRAM at once (the second request to stop) and waits a little for it to be reaped; the
// status is 128 + `signal`, as a shell reports a program that this signal ended.
int killProgram(pid_t child, int signal) {
    kill(child, SIGKILL);
    for (int i = 0; i < 100; ++i) {
        int waitStatus = 0;
        if (waitpid(child, &waitStatus, WNOHANG) == child) break;
        usleep(5000);
    }
    return 128 + signal;
}

int statusOf(int waitStatus) {
    if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
    return kExitCannotStart;
}

}  // namespace

int main(int argc, char** argv) {
    const ParsedUsbCommandLine parsed = parseUsbCommandLine(argc, argv);
    if (!parsed.run) {
        if (parsed.exitCode == 0) {
            std::fputs(parsed.output.c_str(), stdout);
        } else {
            std::fprintf(stderr, "qvsim usb: %s\n", parsed.output.c_str());
        }
        return parsed.exitCode;
    }
    const UsbOptions& options = parsed.options;
    const std::string stateProblem = stateFileProblem(options.statePath);
    if (!stateProblem.empty()) {
        std::fprintf(stderr, "qvsim usb: %s\n", stateProblem.c_str());
        return kExitBadCommandLine;
    }
    const std::string problem = testbedDirectoryProblem();
    if (!problem.empty()) {
        std::fprintf(stderr, "qvsim usb: %s\n", problem.c_str());
        return kExitCannotStart;
    }
    if (!underPreload()) {
        execv("/proc/self/exe", argv);
        std::fprintf(stderr, "qvsim usb: cannot restart under %s: %s\n", kPreload,
                     std::strerror(errno));
        return kExitCannotStart;
    }

    // Signals are taken through a descriptor; blocked before any thread starts, so that none
    // of umockdev's threads takes them.
    sigset_t handled;
    sigemptyset(&handled);
    for (int signal : kForwardedSignals) sigaddset(&handled, signal);
    sigaddset(&handled, SIGUSR1);
    sigaddset(&handled, SIGUSR2);
    sigaddset(&handled, SIGCHLD);
    sigset_t original;
    sigprocmask(SIG_BLOCK, &handled, &original);
    // A log reader gone is EPIPE for the log alone; PROGRAM gets the mask it came with.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    sigprocmask(SIG_BLOCK, &pipeSignal, nullptr);
    openLog();
    const int signals = signalfd(-1, &handled, SFD_CLOEXEC);
    if (signals < 0) {
        std::perror("qvsim usb: signalfd");
        return kExitCannotStart;
    }

    std::vector<Emulated> emulated(options.count);
    std::vector<qvsim::InstrumentRegisters> stateView;
    for (std::size_t i = 0; i < options.count; ++i) {
        emulated[i].registers = std::make_unique<qvsim::RegisterFile>(identityOf(options, i));
        emulated[i].firmware = std::make_unique<RegisterFirmware>(*emulated[i].registers);
        emulated[i].address = "usb:1-" + std::to_string(i + 1);
    }
    for (Emulated& e : emulated) stateView.push_back({e.address, e.registers.get()});
    if (!options.statePath.empty() && access(options.statePath.c_str(), F_OK) == 0) {
        std::string error;
        if (!qvsim::loadState(options.statePath, stateView, &error)) {
            std::fprintf(stderr, "qvsim usb: %s\n", error.c_str());
            return kExitBadCommandLine;
        }
        logLine("registers loaded from " + options.statePath);
    }

    std::unique_ptr<UmockdevBus> bus;
    try {
        bus = std::make_unique<UmockdevBus>();
        for (std::size_t i = 0; i < options.count; ++i) {
            DeviceIdentity device;
            device.productId = static_cast<std::uint16_t>(0x0A00 + options.typeOf(i));
            device.serial = "QVSIM" + std::to_string(i);
            device.ports = {static_cast<std::uint8_t>(i + 1)};
            const std::string name = "usb:" + sysfsName(device.bus, device.ports);
            auto log = [name, verbose = options.verbose](const std::string& line) {
                if (verbose) logLine(name + " " + line);
            };
            auto model = std::make_unique<UsbInstrument>(
                *emulated[i].firmware, UsbFaultPlan(options.faults, options.chaos, i),
                options.endpoint, log);
            bus->add(device, std::move(model), [](const std::string& line) { logLine(line); });
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "qvsim usb: %s\n", error.what());
        return kExitCannotStart;
    }

    // With --tcp, qvsim's TCP server serves the same registers, in this process beside the bus.
    qvsim::Options tcpOptions;
    tcpOptions.count = options.count;
    tcpOptions.commandEnabled = false;
    tcpOptions.followAddress = true;
    tcpOptions.quietNetwork = options.quietNetwork;
    tcpOptions.verbose = options.verbose;
    qvsim::Log tcpLog(options.verbose, [](const std::string& line) { logLine(line); });
    qvsim::StopSignal tcpStop;
    std::unique_ptr<qvsim::Server> tcp;
    std::thread tcpThread;
    if (options.tcp) {
        if (!tcpStop.install()) {
            std::perror("qvsim usb: cannot create the stop pipe");
            return kExitCannotStart;
        }
        std::vector<qvsim::RegisterFile*> shared;
        for (Emulated& e : emulated) shared.push_back(e.registers.get());
        tcp = std::make_unique<qvsim::Server>(tcpOptions, tcpLog, tcpStop, shared);
        std::promise<int> bound;
        std::future<int> ready = bound.get_future();
        tcpThread = std::thread(
            [&tcp, &bound] { tcp->run([&bound](int opened) { bound.set_value(opened); }); });
        // PROGRAM would otherwise run against a bench that is not all there.
        if (ready.get() != qvsim::kExitOk) {
            tcpThread.join();
            std::fprintf(stderr, "qvsim usb: the TCP half could not listen; %s not started\n",
                         options.program[0].c_str());
            return kExitCannotStart;
        }
    }

    const pid_t child = fork();
    if (child < 0) {
        std::perror("qvsim usb: fork");
        return kExitCannotStart;
    }
    if (child == 0) {
        sigprocmask(SIG_SETMASK, &original, nullptr);
        signal(SIGPIPE, SIG_DFL);  // ignored here for the TCP server's sake, not for PROGRAM
        std::vector<char*> arguments;
        for (const std::string& argument : options.program) {
            arguments.push_back(const_cast<char*>(argument.c_str()));
        }
        arguments.push_back(nullptr);
        execvp(arguments[0], arguments.data());
        const int error = errno;
        std::fprintf(stderr, "qvsim usb: cannot run %s: %s\n", arguments[0], std::strerror(error));
        _exit(error == ENOENT ? 127 : 126);
    }
    logLine("running " + options.program[0] + " (pid " + std::to_string(child) + ") with " +
            std::to_string(options.count) + " instrument(s) in " + bus->rootDir());

    int status = -1;
    int stopRequests = 0;
    while (status < 0) {
        pollfd ready{signals, POLLIN, 0};
        if (poll(&ready, 1, kPumpMs) > 0) {
            signalfd_siginfo info{};
            if (read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                const int signal = static_cast<int>(info.ssi_signo);
                if (signal == SIGUSR1) {
                    for (auto& instrument : bus->instruments()) instrument->unplug();
                } else if (signal == SIGUSR2) {
                    for (auto& instrument : bus->instruments()) instrument->plug();
                } else if (signal != SIGCHLD && signal != SIGWINCH && ++stopRequests >= 2) {
                    // Asked twice to stop: PROGRAM did not end at the first, so it is ended.
                    logLine("asked again to stop: ending " + options.program[0]);
                    status = killProgram(child, signal);
                    break;
                } else if (signal != SIGCHLD && info.ssi_code != SI_KERNEL) {
                    // One from the terminal (Ctrl-C) reached PROGRAM already, as a member of
                    // the same process group; one sent to this process is passed on.
                    kill(child, signal);
                }
            }
        }
        int waitStatus = 0;
        if (waitpid(child, &waitStatus, WNOHANG) == child) status = statusOf(waitStatus);
        for (auto& instrument : bus->instruments()) instrument->pump();
    }
    logLine(options.program[0] + " ended with status " + std::to_string(status));
    if (tcpThread.joinable()) {
        tcpStop.request();
        tcpThread.join();
    }

    if (!options.statePath.empty()) {
        std::string error;
        if (!qvsim::saveState(options.statePath, stateView, &error)) logLine(error);
    }
    // Bounded, whatever the log's reader does: the run ends soon after PROGRAM.
    finishLog(kFinishLogMs);
    bus.reset();
    return status;
}
