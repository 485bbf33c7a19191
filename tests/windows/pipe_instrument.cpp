#include "pipe_instrument.h"

#include <winternl.h>

#include <algorithm>
#include <chrono>

extern "C" {
NTSTATUS NTAPI NtCreateDirectoryObject(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES);
NTSTATUS NTAPI NtCreateSymbolicLinkObject(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES,
                                          PUNICODE_STRING);
}

namespace wintest {
namespace {

constexpr const wchar_t* kPipeFileName = L"MCHP_EP1";
constexpr ACCESS_MASK kDirectoryAllAccess = 0xF000F;
constexpr ACCESS_MASK kSymbolicLinkAllAccess = 0xF0001;
// The host's reports are taken at once; the instrument's wait until the host reads them.
constexpr DWORD kHostToInstrumentBuffer = 4096;
constexpr DWORD kInstrumentToHostBuffer = 0;
// Instances kept listening, so that the library's opens never find none.
constexpr int kListeningEnds = 4;
constexpr int kIdleWaitMs = 50;
// A report on offer that no read took for this long finds none pending: the library has as many
// reads pending as it keeps, all taken.
constexpr int kUntakenMs = 50;
// How long sendUnasked waits for the library's reads to take what it sent.
constexpr int kDeliveryWaitMs = 1000;
// How often a wait on the model's clock looks again.
constexpr int kRecheckMs = 5;
// The stand-in's firmware answers this long after it took a report, as an instrument takes a
// few milliseconds. Its pipe takes the report the moment the library's write completes, and an
// answer that completes before the library has collected that write is dropped as having come
// before it (usb/report_queue.h), which a real instrument's answer never is.
constexpr int kAnswerLatencyMs = 3;

std::wstring widened(const std::string& text) { return std::wstring(text.begin(), text.end()); }

}  // namespace

// One instance of the named pipe, and the client of the library's it serves.
struct PipeInstrument::End {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    // Which of the library's pipes the client is, once its traffic has told.
    enum class Role { Unknown, Write, Read } role = Role::Unknown;
    bool listening = true;
    bool closed = false;
    OVERLAPPED connect{};
    // A read is kept pending on every connected end: reports on the write side, and the
    // client's close on both.
    OVERLAPPED read{};
    bool reading = false;
    std::uint8_t received[kHostToInstrumentBuffer] = {};
    OVERLAPPED write{};
    bool writePending = false;
    Bytes writing;

    End() {
        connect.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        read.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        write.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    }
    // Whether the operation of `io` is over (or was never started) within timeoutMs.
    bool settles(OVERLAPPED& io, DWORD timeoutMs) {
        DWORD moved = 0;
        if (GetOverlappedResultEx(pipe, &io, &moved, timeoutMs, FALSE)) return true;
        // Still with the system: a wait that ran out or, asked without waiting, one not done.
        const DWORD error = GetLastError();
        return error != WAIT_TIMEOUT && error != ERROR_IO_INCOMPLETE;
    }
    bool settled(DWORD timeoutMs) {
        bool all = true;
        for (OVERLAPPED* io : {&connect, &read, &write}) all = settles(*io, timeoutMs) && all;
        return all;
    }
    // Closing the handle ends its operations. (Wine's CancelIoEx on one instance can end the
    // waits for a client of other instances of the pipe, so it is not used for that.)
    void closeHandle() {
        if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
        pipe = INVALID_HANDLE_VALUE;
    }
    ~End() {
        closeHandle();
        // An operation the system still holds keeps its event and buffers.
        if (!settled(1000)) return;
        for (HANDLE event : {connect.hEvent, read.hEvent, write.hEvent}) CloseHandle(event);
    }
};

PipeInstrument::PipeInstrument(const std::string& interfacePath, qvsim::usb::EndpointSetup endpoint)
    : model_(firmware_, qvsim::usb::UsbFaultPlan{}, endpoint) {
    script_.attach(model_);
    model_.plug(nowMs());
    static int counter = 0;
    pipeName_ = L"\\\\.\\pipe\\qvtest-instrument-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                std::to_wstring(++counter);
    if (!createNames(interfacePath)) return;
    stop_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    wake_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    thread_ = std::thread([this] { serve(); });
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(5),
                      [this] { return listening_ || !failure_.empty(); });
    ready_ = listening_;
}

PipeInstrument::~PipeInstrument() {
    if (thread_.joinable()) {
        SetEvent(stop_);
        thread_.join();
    }
    for (End* end : ends_) delete end;
    for (HANDLE name : names_) CloseHandle(name);
    if (stop_ != nullptr) CloseHandle(stop_);
    if (wake_ != nullptr) CloseHandle(wake_);
}

// \??\NAME (and a directory for each further part of the path), holding the link to the pipe.
// The objects are temporary: they go with the handles kept in names_.
bool PipeInstrument::createNames(const std::string& interfacePath) {
    if (interfacePath.rfind("\\\\?\\", 0) != 0 || interfacePath.size() == 4) {
        fail("not an interface path: " + interfacePath);
        return false;
    }
    std::wstring directory = L"\\??";
    std::size_t begin = 4;
    while (begin <= interfacePath.size()) {
        std::size_t end = interfacePath.find('\\', begin);
        if (end == std::string::npos) end = interfacePath.size();
        directory += L"\\" + widened(interfacePath.substr(begin, end - begin));
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, directory.c_str());
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
        HANDLE handle = nullptr;
        const NTSTATUS status = NtCreateDirectoryObject(&handle, kDirectoryAllAccess, &attributes);
        if (status != 0) {
            fail("object directory for " + interfacePath + ": status " + std::to_string(status));
            return false;
        }
        names_.push_back(handle);
        begin = end + 1;
    }
    const std::wstring target = L"\\Device\\NamedPipe\\" + pipeName_.substr(9);
    UNICODE_STRING name;
    UNICODE_STRING targetName;
    RtlInitUnicodeString(&name, kPipeFileName);
    RtlInitUnicodeString(&targetName, target.c_str());
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, names_.back(), nullptr);
    HANDLE link = nullptr;
    const NTSTATUS status =
        NtCreateSymbolicLinkObject(&link, kSymbolicLinkAllAccess, &attributes, &targetName);
    if (status != 0) {
        fail("pipe file link: status " + std::to_string(status));
        return false;
    }
    names_.push_back(link);
    return true;
}

bool PipeInstrument::addListeningEnd() {
    auto* end = new End;
    end->pipe = CreateNamedPipeW(pipeName_.c_str(),
                                 PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED |
                                     (endsMade_ == 0 ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
                                 PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                                 PIPE_UNLIMITED_INSTANCES, kInstrumentToHostBuffer,
                                 kHostToInstrumentBuffer, 0, nullptr);
    if (end->pipe == INVALID_HANDLE_VALUE) {
        fail("CreateNamedPipe: error " + std::to_string(GetLastError()));
        delete end;
        return false;
    }
    ++endsMade_;
    ends_.push_back(end);
    if (!ConnectNamedPipe(end->pipe, &end->connect)) {
        const DWORD error = GetLastError();
        if (error == ERROR_PIPE_CONNECTED) {
            SetEvent(end->connect.hEvent);
        } else if (error != ERROR_IO_PENDING) {
            fail("ConnectNamedPipe: error " + std::to_string(error));
            return false;
        }
    }
    return true;
}

void PipeInstrument::fail(const std::string& why) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failure_.empty()) failure_ = why;
}

std::string PipeInstrument::failure() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failure_;
}

void PipeInstrument::onConnected(End& end) {
    end.listening = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++openHandles_;
    }
    changed_.notify_all();
    end.reading = ReadFile(end.pipe, end.received, sizeof end.received, nullptr, &end.read) ||
                  GetLastError() == ERROR_IO_PENDING;
    if (!end.reading) onClosed(end);
    addListeningEnd();
}

void PipeInstrument::onClosed(End& end) {
    if (end.closed) return;
    end.closed = true;
    end.reading = false;
    // A report being offered when the client went stays on offer, unless it was read after all.
    if (end.writePending && cancelWrite(end)) {
        std::lock_guard<std::mutex> lock(mutex_);
        offered_.reset();
    }
    if (&end == reader_) reader_ = nullptr;
    DisconnectNamedPipe(end.pipe);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        --openHandles_;
    }
    changed_.notify_all();
}

bool PipeInstrument::cancelWrite(End& end) {
    end.writePending = false;
    CancelIoEx(end.pipe, &end.write);
    DWORD moved = 0;
    return GetOverlappedResultEx(end.pipe, &end.write, &moved, 1000, FALSE) != 0;
}

void PipeInstrument::onReceived(End& end, DWORD size) {
    if (end.role == End::Role::Read) {
        fail("the library wrote to its read pipe");
        return;
    }
    // The library's write pipe: a report offered to it is not for it.
    end.role = End::Role::Write;
    if (end.writePending) cancelWrite(end);
    {
        // The library's write completed as the message reached the pipe; the model takes it now.
        std::lock_guard<std::mutex> lock(mutex_);
        const Millis now = nowMs();
        model_.write(end.received, size, now);
        script_.reportTaken(Bytes(end.received, end.received + size), now + kAnswerLatencyMs);
    }
    changed_.notify_all();
}

// The next report due goes to the library's read pipe. Until that pipe is known, it is offered
// to every connected client that has not written: only the read pipe takes it, and the one that
// does is the read pipe.
void PipeInstrument::startNextWrite() {
    Bytes next;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!offered_) {
            const Millis now = nowMs();
            offered_ = model_.read(now);
            offeredAt_ = now;
        }
        if (!offered_) return;
        next = *offered_;
    }
    for (End* end : ends_) {
        if (end->listening || end->closed || end->writePending) continue;
        if (reader_ != nullptr ? end != reader_ : end->role != End::Role::Unknown) continue;
        end->writing = next;
        end->writePending =
            WriteFile(end->pipe, end->writing.data(), static_cast<DWORD>(end->writing.size()),
                      nullptr, &end->write) ||
            GetLastError() == ERROR_IO_PENDING;
        if (!end->writePending) onClosed(*end);
    }
}

void PipeInstrument::onWritten(End& end) {
    end.writePending = false;
    DWORD moved = 0;
    if (!GetOverlappedResult(end.pipe, &end.write, &moved, FALSE)) return;
    if (reader_ == nullptr) {
        end.role = End::Role::Read;
        reader_ = &end;
        for (End* other : ends_) {
            if (other != &end && other->writePending) cancelWrite(*other);
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        offered_.reset();
    }
    changed_.notify_all();
}

PipeInstrument::Millis PipeInstrument::nowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 epoch_)
        .count();
}

int PipeInstrument::waitTimeoutMs() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A report on offer waits for a read; what happens to it next wakes the loop.
    if (offered_) return kIdleWaitMs;
    const Millis now = nowMs();
    const std::optional<Millis> due = model_.nextDue(now);
    if (!due) return kIdleWaitMs;
    return static_cast<int>(std::clamp<Millis>(*due - now, 0, kIdleWaitMs));
}

// Every overlapped operation on the pipe is started on this thread, which also waits for them:
// Wine finishes an operation in the thread that started it, when that thread next waits.
void PipeInstrument::serve() {
    for (int i = 0; i < kListeningEnds; ++i) {
        if (!addListeningEnd()) return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        listening_ = true;
    }
    changed_.notify_all();
    for (;;) {
        // Ends whose client has gone are done with once the system has handed back their
        // operations (cancelled when they closed); until then they are only kept.
        ends_.erase(std::remove_if(ends_.begin(), ends_.end(),
                                   [](End* end) {
                                       if (!end->closed) return false;
                                       end->closeHandle();
                                       if (!end->settled(0)) return false;
                                       delete end;
                                       return true;
                                   }),
                    ends_.end());
        std::vector<HANDLE> events = {stop_, wake_};
        for (End* end : ends_) {
            if (end->closed) continue;
            if (end->listening) events.push_back(end->connect.hEvent);
            if (end->reading) events.push_back(end->read.hEvent);
            if (end->writePending) events.push_back(end->write.hEvent);
        }
        const DWORD woken = WaitForMultipleObjects(static_cast<DWORD>(events.size()), events.data(),
                                                   FALSE, waitTimeoutMs());
        if (woken == WAIT_OBJECT_0) return;
        // Every end whose operation completed, in the order the ends were made.
        for (std::size_t i = 0; i < ends_.size(); ++i) {
            End& end = *ends_[i];
            if (end.closed) continue;
            DWORD moved = 0;
            if (end.listening && WaitForSingleObject(end.connect.hEvent, 0) == WAIT_OBJECT_0) {
                onConnected(end);
            }
            if (end.reading && WaitForSingleObject(end.read.hEvent, 0) == WAIT_OBJECT_0) {
                if (!GetOverlappedResult(end.pipe, &end.read, &moved, FALSE)) {
                    onClosed(end);
                    continue;
                }
                onReceived(end, moved);
                end.reading =
                    ReadFile(end.pipe, end.received, sizeof end.received, nullptr, &end.read) ||
                    GetLastError() == ERROR_IO_PENDING;
                if (!end.reading) onClosed(end);
            }
            // Wine does not always end the read of an end whose client closed at once; the
            // pipe's state tells.
            if (!end.listening && !PeekNamedPipe(end.pipe, nullptr, 0, nullptr, nullptr, nullptr)) {
                onClosed(end);
                continue;
            }
            if (end.writePending && WaitForSingleObject(end.write.hEvent, 0) == WAIT_OBJECT_0) {
                onWritten(end);
            }
        }
        startNextWrite();
    }
}

template <typename Done>
bool PipeInstrument::waitLocked(std::unique_lock<std::mutex>& lock, int timeoutMs,
                                Done done) const {
    // The model's clock moves on by itself: the condition is looked at again every few ms.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        changed_.wait_for(lock, std::chrono::milliseconds(kRecheckMs));
    }
    return true;
}

std::vector<Bytes> PipeInstrument::reports(std::size_t count) const {
    std::unique_lock<std::mutex> lock(mutex_);
    waitLocked(lock, 2000, [&] { return script_.reports().size() >= count; });
    return script_.reports();
}

void PipeInstrument::scriptReply(const Bytes& reply, int delayMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_.scriptReply(reply, delayMs);
}

void PipeInstrument::scriptSplitReply(const Bytes& first, const Bytes& second, int gapMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_.scriptSplitReply(first, second, gapMs);
}

void PipeInstrument::sendUnasked(const Bytes& reply) {
    std::unique_lock<std::mutex> lock(mutex_);
    script_.sendUnasked(reply, nowMs());
    SetEvent(wake_);
    // As on USB, where the reads pending have it at once; one on offer that no read takes is
    // left for the library's next reads.
    waitLocked(lock, kDeliveryWaitMs, [this] {
        const Millis now = nowMs();
        return deliveredLocked(now) || (offered_ && now - offeredAt_ >= kUntakenMs);
    });
}

bool PipeInstrument::deliveredLocked(Millis now) {
    const std::optional<Millis> due = model_.nextDue(now);
    return !offered_ && (!due || *due > now);
}

bool PipeInstrument::waitDelivered(int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return waitLocked(lock, timeoutMs, [this] { return deliveredLocked(nowMs()); });
}

int PipeInstrument::openHandles(int count, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                      [&] { return openHandles_ == count; });
    return openHandles_;
}

Bytes report(std::initializer_list<std::uint8_t> head) {
    Bytes bytes(head);
    bytes.resize(64, 0);
    return bytes;
}

}  // namespace wintest
