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
// Unasked reports after an answer follow it this much later, once the exchange is over.
constexpr int kUnaskedAfterAnswerMs = 20;

std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::wstring widened(const std::string& text) { return std::wstring(text.begin(), text.end()); }

bool isNetworkWrite(const Bytes& report) {
    return report.size() >= 2 && report[0] == 0xF9 && report[1] == 0x00;
}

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
        return GetOverlappedResultEx(pipe, &io, &moved, timeoutMs, FALSE) ||
               GetLastError() != WAIT_TIMEOUT;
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

PipeInstrument::PipeInstrument(const std::string& interfacePath, const InstrumentScript& script)
    : script_(script) {
    static int counter = 0;
    pipeName_ = L"\\\\.\\pipe\\qvtest-instrument-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                std::to_wstring(++counter);
    if (!createNames(interfacePath)) return;
    for (const Bytes& stray : script_.unaskedAtStart) outgoing_.push_back({stray, 0});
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
    // A report being written when the client went stays first in the queue, unless it was read
    // after all.
    if (end.writePending && cancelWrite(end)) {
        std::lock_guard<std::mutex> lock(mutex_);
        outgoing_.pop_front();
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
    const Bytes report(end.received, end.received + size);
    if (end.role == End::Role::Read) {
        fail("the library wrote to its read pipe");
        return;
    }
    // The library's write pipe: a report offered to it is not for it.
    end.role = End::Role::Write;
    if (end.writePending) cancelWrite(end);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        reports_.push_back(report);
    }
    changed_.notify_all();
    if (!isNetworkWrite(report)) scheduleAnswer(nowMs());
}

void PipeInstrument::scheduleAnswer(std::int64_t now) {
    if (answered_ >= script_.answers.size()) return;
    const std::size_t index = answered_++;
    const Bytes& answer = script_.answers[index];
    if (answer.empty()) return;
    const int delay = index < script_.answerDelaysMs.size() ? script_.answerDelaysMs[index] : 0;
    const std::int64_t due = std::max(now + delay, lastAnswerDueMs_);
    lastAnswerDueMs_ = due;
    std::lock_guard<std::mutex> lock(mutex_);
    if (index == 0 && script_.splitMs > 0 && answer.size() > 1) {
        const std::size_t half = answer.size() / 2;
        outgoing_.push_back({Bytes(answer.begin(), answer.begin() + half), due});
        outgoing_.push_back({Bytes(answer.begin() + half, answer.end()), due + script_.splitMs});
    } else {
        outgoing_.push_back({answer, due});
    }
    if (index < script_.unaskedAfter.size()) {
        for (const Bytes& stray : script_.unaskedAfter[index]) {
            outgoing_.push_back({stray, due + kUnaskedAfterAnswerMs});
        }
    }
}

// The next report due goes to the library's read pipe. Until that pipe is known, it is offered
// to every connected client that has not written: only the read pipe takes it, and the one that
// does is the read pipe.
void PipeInstrument::startNextWrite(std::int64_t now) {
    Bytes next;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (outgoing_.empty() || outgoing_.front().dueMs > now) return;
        next = outgoing_.front().bytes;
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
        outgoing_.pop_front();
    }
    changed_.notify_all();
}

int PipeInstrument::waitTimeoutMs(std::int64_t now) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // A report due already has been offered; what happens to it next wakes the loop.
    if (outgoing_.empty() || outgoing_.front().dueMs <= now) return kIdleWaitMs;
    return static_cast<int>(std::min<std::int64_t>(outgoing_.front().dueMs - now, kIdleWaitMs));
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
                                                   FALSE, waitTimeoutMs(nowMs()));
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
        startNextWrite(nowMs());
    }
}

std::vector<Bytes> PipeInstrument::reports(std::size_t count, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                      [&] { return reports_.size() >= count; });
    return reports_;
}

void PipeInstrument::send(const Bytes& report) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        outgoing_.push_back({report, 0});
    }
    SetEvent(wake_);
}

bool PipeInstrument::waitDelivered(int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return outgoing_.empty(); });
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
