#include "instrument_pipes.h"

namespace wintest {

using qv::platform::kInvalidPipe;
using qv::platform::PipeAccess;
using qv::platform::PipeHandle;

InstrumentPipes::InstrumentPipes() {
    // The process id separates concurrent test processes, the counter instances within one.
    static int counter = 0;
    path_ = "\\\\?\\qvtest-seam-" + std::to_string(GetCurrentProcessId()) + "-" +
            std::to_string(++counter);
    instrument_ = std::make_unique<PipeInstrument>(path_);
    // Otherwise both handles stay kInvalidPipe, so ready() is false.
    if (instrument_->ready()) open();
}

void InstrumentPipes::open() {
    qv::platform::WindowsInterfaceLink* link = qv::platform::newInterfaceLink();
    const std::string file = path_ + "\\MCHP_EP1";
    // Reports left from an earlier opening must not be taken as this one's.
    queue_.clear();
    write_ = qv::platform::openWindowsPipe(file.c_str(), PipeAccess::Write, link, nullptr);
    read_ = qv::platform::openWindowsPipe(file.c_str(), PipeAccess::Read, link, &queue_);
    qv::platform::releaseInterfaceLink(link);
}

bool InstrumentPipes::close() {
    bool closed = true;
    for (PipeHandle* pipe : {&write_, &read_}) {
        // closePipe stands before && so that a failed first close does not skip the second.
        if (*pipe != kInvalidPipe) closed = qv::platform::closePipe(*pipe) && closed;
        *pipe = kInvalidPipe;
    }
    return closed;
}

qv::platform::TransferResult InstrumentPipes::take(std::uint8_t* buffer, std::uint32_t length,
                                                   int waitMs) {
    return qv::overlappedRead(queue_, read_, buffer, length, qv::Deadline(waitMs), 0);
}

qv::platform::TransferResult InstrumentPipes::write(const Bytes& report) {
    // Must precede the write, as the reply may arrive immediately afterwards.
    queue_.writeStarting();
    return qv::overlappedWrite(write_, report.data(), static_cast<std::uint32_t>(report.size()),
                               qv::Deadline(kWaitMs), 0);
}

}  // namespace wintest

// The queue's cases under Wine: the stand-in's pipes.
std::unique_ptr<qvtest::AttachedUsbPipes> qvtest::attachUsbPipes(std::string* failure) {
    auto pipes = std::make_unique<wintest::InstrumentPipes>();
    if (!pipes->ready()) {
        *failure = pipes->failure();
        return nullptr;
    }
    return pipes;
}
