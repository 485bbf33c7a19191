// The failure table through the C++ header, in a process of its own so that a test can run it
// under each setting of QVCONNECTOR_TRACE (read once per process). Arguments: NAME=ADDRESS for
// each instrument to read twice; it prints one line per case, then the address, argument and
// USB cases:
//   NAME|KIND|REASON
#include <iostream>
#include <qvconnector.hpp>
#include <string>

namespace {

void readTwice(const std::string& address) {
    auto instrument = qvconnector::Instrument::ethernet(address);
    for (int i = 0; i < 2; ++i) instrument.readRegister(20);
}

template <typename Case>
void run(const std::string& name, Case call) {
    try {
        call();
        std::cout << name << "|none|\n";
    } catch (const qvconnector::Error& error) {
        std::cout << name << '|' << error.kind() << '|' << error.reason() << '\n';
    }
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const std::size_t equals = argument.find('=');
        const std::string address = argument.substr(equals + 1);
        run(argument.substr(0, equals), [&] { readTwice(address); });
    }
    run("address", [] { qvconnector::Instrument::ethernet("127.1"); });
    run("argument", [] { qvconnector::Instrument::usb(40); });
    run("usb", [] { qvconnector::Instrument::usb(31, 7); });
    return 0;
}
