// The C++ header from an installed qvconnector, through its CMake package (which brings what the
// header needs, such as Winsock on Windows for host names):
//
//   consumer_cpp ADDRESS
//
// Prints the line consumer.c prints, "qvconnector V ip A.B.C.D board N", and exits 0; exits 1,
// with the failure on standard error, when the instrument cannot be reached or read.
#include <cstdio>
#include <qvconnector.hpp>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: consumer_cpp ADDRESS\n");
        return 2;
    }
    try {
        auto instrument = qvconnector::Instrument::ethernet(argv[1]);
        const std::string ip = qvconnector::dotted(instrument.ip());
        std::printf("qvconnector %s ip %s board %u\n", QVCONNECTOR_VERSION_STRING, ip.c_str(),
                    static_cast<unsigned>(instrument.boardId()));
        return 0;
    } catch (const qvconnector::Error& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
