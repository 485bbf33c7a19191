// A libusb client of the emulated instrument at its most demanding: several IN transfers
// submitted at once, as a host that keeps reads pending does.
//
//   urb_client pending   submits three reads, then sends an address read and a board id query:
//                        prints the two replies in the order the reads completed ("read 0
//                        0201a8c00000", "read 1 6401..."), then cancels the third read ("read
//                        2 cancelled")
//   urb_client abandon   submits two reads and exits without collecting them
#include <libusb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr unsigned char kOut = 0x01;
constexpr unsigned char kIn = 0x81;

struct Read {
    int index = 0;
    libusb_transfer* transfer = nullptr;
    unsigned char buffer[64] = {};
    bool done = false;
};

int finished = 0;

void LIBUSB_CALL onRead(libusb_transfer* transfer) {
    Read* read = static_cast<Read*>(transfer->user_data);
    read->done = true;
    ++finished;
    if (transfer->status == LIBUSB_TRANSFER_CANCELLED) {
        std::printf("read %d cancelled\n", read->index);
        return;
    }
    std::printf("read %d ", read->index);
    for (int i = 0; i < transfer->actual_length; ++i) std::printf("%02x", read->buffer[i]);
    std::printf("\n");
}

int fail(const char* what) {
    std::fprintf(stderr, "urb_client: %s\n", what);
    return 1;
}

// Handles events until `count` reads finished, for at most two seconds.
bool waitFor(libusb_context* context, int count) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (finished < count && std::chrono::steady_clock::now() < end) {
        timeval step{0, 10000};
        libusb_handle_events_timeout(context, &step);
    }
    return finished >= count;
}

bool send(libusb_device_handle* handle, unsigned char first, unsigned char second,
          unsigned char third) {
    unsigned char report[64] = {first, second, 0, third};
    int sent = 0;
    return libusb_bulk_transfer(handle, kOut, report, sizeof report, &sent, 1000) == 0 &&
           sent == 64;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return fail("usage: urb_client pending|abandon");
    const std::string mode = argv[1];
    libusb_context* context = nullptr;
    if (libusb_init(&context) != 0) return fail("libusb did not start");
    libusb_device_handle* handle = libusb_open_device_with_vid_pid(context, 0x04D8, 0x0A05);
    if (handle == nullptr) return fail("no instrument");
    if (libusb_claim_interface(handle, 0) != 0) return fail("interface not claimed");

    static Read reads[3];
    const int count = mode == "pending" ? 3 : 2;
    for (int i = 0; i < count; ++i) {
        reads[i].index = i;
        reads[i].transfer = libusb_alloc_transfer(0);
        libusb_fill_bulk_transfer(reads[i].transfer, handle, kIn, reads[i].buffer,
                                  sizeof reads[i].buffer, onRead, &reads[i], 0);
        if (libusb_submit_transfer(reads[i].transfer) != 0) return fail("read not submitted");
    }
    if (mode == "abandon") {
        std::fflush(stdout);
        std::_Exit(0);  // as a program that dies: the reads stay with the device node
    }
    if (!send(handle, 0xF9, 0x01, 0x00) || !send(handle, 0xFA, 0x01, 0x09)) {
        return fail("report not sent");
    }
    if (!waitFor(context, 2)) return fail("the replies did not come");
    if (reads[2].done) return fail("the third read completed without a report");
    libusb_cancel_transfer(reads[2].transfer);
    if (!waitFor(context, 3)) return fail("the cancel did not come back");
    for (Read& read : reads) libusb_free_transfer(read.transfer);
    libusb_release_interface(handle, 0);
    libusb_close(handle);
    libusb_exit(context);
    return 0;
}
