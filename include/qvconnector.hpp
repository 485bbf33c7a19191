/**
 * @file qvconnector.hpp
 * @brief C++17 interface over the eighteen functions of qvconnector.h, header-only.
 *
 * An Instrument owns one connector instance: it is opened by Instrument::ethernet or
 * Instrument::usb, is move-only, and its destructor closes the connection and destroys the
 * instance. Every failed operation throws Error, whose what() names the operation and the
 * instrument ("reading the IP address failed on Ethernet instrument 192.168.1.2"); the operation
 * names are those of the Python package. Nothing else is thrown apart from std::bad_alloc.
 * A register access allocates nothing unless it fails. One Instrument must not be used from two
 * threads at once; separate ones are independent.
 *
 * @code
 * auto instrument = qvconnector::Instrument::ethernet("192.168.1.2");
 * std::cout << qvconnector::dotted(instrument.ip()) << '\n';
 * instrument.writeRegister(40, 0x1234);
 * @endcode
 */
#ifndef QVCONNECTOR_HPP
#define QVCONNECTOR_HPP

#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "qvconnector.h"

namespace qvconnector {

/** A failed instrument operation: which operation, on which instrument. */
class Error : public std::runtime_error {
  public:
    Error(std::string operation, std::string instrument, const std::string& detail = {})
        : std::runtime_error(operation + " failed on " + instrument +
                             (detail.empty() ? "" : ": " + detail)),
          operation_(std::move(operation)),
          instrument_(std::move(instrument)) {}

    /** The operation, for instance "reading register 20 of page 0". */
    const std::string& operation() const noexcept { return operation_; }
    /** The instrument, for instance "Ethernet instrument 192.168.1.2". */
    const std::string& instrument() const noexcept { return instrument_; }

  private:
    std::string operation_;
    std::string instrument_;
};

/** Highest register and page number an access takes. */
constexpr int kMaxRegister = 2047;
constexpr int kMaxPage = 15;
/** Highest register an access takes over USB (on page 0 only). */
constexpr int kMaxUsbRegister = 255;

/** The address as four dotted octets, the high byte first: 0xC0A80102 is "192.168.1.2". */
inline std::string dotted(std::uint32_t address) {
    return std::to_string(address >> 24) + '.' + std::to_string((address >> 16) & 255) + '.' +
           std::to_string((address >> 8) & 255) + '.' + std::to_string(address & 255);
}

/** The instrument type at each of the 32 USB positions, 0 where there is none. */
inline std::vector<int> listUsb() {
    std::int32_t slots[QVCONNECTOR_USB_SLOTS] = {};
    if (!qvconnector_getQVDevices(slots)) throw Error("listing USB instruments", "the USB bus");
    return std::vector<int>(slots, slots + QVCONNECTOR_USB_SLOTS);
}

/** One open instrument, reached over Ethernet or USB. */
class Instrument {
  public:
    /** Opens the instrument at this IPv4 address (four decimal octets). */
    static Instrument ethernet(const std::string& address) {
        // Text with a NUL in it would reach the library cut short, as another address.
        if (address.find('\0') != std::string::npos) {
            std::string shown = address;
            for (char& c : shown) c = c == '\0' ? '?' : c;
            throw Error("opening the connection", "Ethernet instrument " + shown,
                        "the address holds a NUL");
        }
        Instrument instrument(QVCONNECTOR_ETHERNET, 0, 0, "Ethernet instrument " + address);
        instrument.open(address.c_str());
        return instrument;
    }

    /** Opens the USB instrument at this position (0 to 31). Type 0 takes the type listUsb()
     *  reports there. */
    static Instrument usb(int position, int type = 0) {
        const std::string where = "USB position " + std::to_string(position);
        if (position < 0 || position >= QVCONNECTOR_USB_SLOTS) {
            throw Error("finding the instrument", where, "the position must be 0 to 31");
        }
        if (type == 0) type = listUsb()[position];
        if (type == 0) throw Error("finding the instrument", where, "no instrument there");
        if (type < 0) throw Error("finding the instrument", where, "the type must be positive");
        Instrument instrument(QVCONNECTOR_USB, type, position,
                              "USB instrument at position " + std::to_string(position) + " (type " +
                                  std::to_string(type) + ")");
        instrument.open(nullptr);
        return instrument;
    }

    Instrument(Instrument&& other) noexcept
        : instance_(std::exchange(other.instance_, nullptr)),
          open_(std::exchange(other.open_, false)),
          usb_(other.usb_),
          name_(std::move(other.name_)) {}
    Instrument& operator=(Instrument&& other) noexcept {
        if (this != &other) {
            release();
            instance_ = std::exchange(other.instance_, nullptr);
            open_ = std::exchange(other.open_, false);
            usb_ = other.usb_;
            name_ = std::move(other.name_);
        }
        return *this;
    }
    Instrument(const Instrument&) = delete;
    Instrument& operator=(const Instrument&) = delete;
    ~Instrument() { release(); }

    /** IPv4 address, netmask and gateway, the first octet in the high byte. */
    std::uint32_t ip() {
        return read<std::uint32_t>("reading the IP address", qvconnector_ipReader);
    }
    std::uint32_t netmask() {
        return read<std::uint32_t>("reading the netmask", qvconnector_maskReader);
    }
    std::uint32_t gateway() {
        return read<std::uint32_t>("reading the gateway", qvconnector_gatewayReader);
    }
    /** MAC address, 48 bits. */
    std::uint64_t mac() {
        return read<std::uint64_t>("reading the MAC address", qvconnector_MACAddrReader);
    }
    /** Board identifier in its decimal form (for instance 3917). */
    std::uint16_t boardId() {
        return read<std::uint16_t>("reading the board id", qvconnector_boardIdReader);
    }
    std::uint16_t firmwareRevision() {
        return read<std::uint16_t>("reading the firmware revision", qvconnector_boardFwRev);
    }
    /** Compatible-mode address (Ethernet only), the first octet in the high byte like ip(), so
     *  that dotted() reads it; the library's own word has it in the low byte. */
    std::uint32_t compatibleIp() {
        return swapOctets(read<std::uint32_t>("reading the compatible-mode address",
                                              qvconnector_compatibleModeIpReader));
    }

    void setIp(std::uint32_t ip) {
        check("setting the IP address", qvconnector_ipChanger(instance_, ip));
    }
    void setNetmask(std::uint32_t mask) {
        check("setting the netmask", qvconnector_maskChanger(instance_, mask));
    }
    void setGateway(std::uint32_t gateway) {
        check("setting the gateway", qvconnector_gatewayChanger(instance_, gateway));
    }
    /** Takes the address as compatibleIp() gives it. */
    void setCompatibleIp(std::uint32_t ip) {
        check("setting the compatible-mode address",
              qvconnector_compatibleModeIpChanger(instance_, swapOctets(ip)));
    }

    /** Register address (0 to 2047) of page (0 to 15). Over USB, register 0 to 255 of page 0
     *  (a report carries the register's low byte and no page), and the first word of the
     *  instrument's 20-byte reply. */
    std::uint16_t readRegister(int address, int page = 0) {
        std::uint16_t area[kUsbReplyWords] = {};
        access(false, address, page, area);
        return area[0];
    }
    void writeRegister(int address, std::uint16_t value, int page = 0) {
        std::uint16_t area[kUsbReplyWords] = {value};
        access(true, address, page, area);
    }

    /** Passes value for register address of page to the boot loader; bit 0 of writeFlag sets
     *  the write bit (command protocol). Over USB it enters the boot loader. */
    void bootLoader(int writeFlag, int page, int address, std::uint16_t value) {
        const char* operation = "passing a value to the boot loader";
        checkRange(operation, address, page);
        const std::uint8_t data[2] = {static_cast<std::uint8_t>(value & 255),
                                      static_cast<std::uint8_t>(value >> 8)};
        check(operation, qvconnector_bootLoader(instance_, writeFlag, page, address, data));
    }

  private:
    // Over USB an access writes a whole 20-byte reply into the value area.
    static constexpr int kUsbReplyWords = 10;

    Instrument(int kind, int type, int position, std::string name)
        : usb_(kind == QVCONNECTOR_USB), name_(std::move(name)) {
        const ConnectorConfig config = {kind, type, position};
        instance_ = qvconnector_createInstance(&config);
        if (instance_ == nullptr) throw std::bad_alloc();
    }

    void open(const char* address) {
        if (!qvconnector_openConnection(instance_, address)) fail("opening the connection");
        open_ = true;
    }

    void release() noexcept {
        if (open_) qvconnector_closeConnection(instance_);
        qvconnector_destroyInstance(instance_);
        instance_ = nullptr;
        open_ = false;
    }

    static std::uint32_t swapOctets(std::uint32_t word) {
        return (word >> 24) | ((word >> 8) & 0xFF00) | ((word << 8) & 0xFF0000) | (word << 24);
    }

    template <typename Word, typename Reader>
    Word read(const char* operation, Reader reader) {
        Word word = 0;
        check(operation, reader(instance_, &word));
        return word;
    }

    void access(bool write, int address, int page, std::uint16_t* area) {
        const bool inRange = accessRangeOk(address, page);
        if (!inRange ||
            !qvconnector_accessRegister(instance_, write ? 1 : 0, page, address, area)) {
            fail(std::string(write ? "writing" : "reading") + " register " +
                     std::to_string(address) + " of page " + std::to_string(page),
                 inRange ? ""
                 : usb_  ? usbRangeText()
                         : rangeText());
        }
    }
    // Over USB a report carries only the register's low byte and no page, so a register or page
    // beyond that would reach another register.
    bool accessRangeOk(int address, int page) const {
        if (!usb_) return rangeOk(address, page);
        return address >= 0 && address <= kMaxUsbRegister && page == 0;
    }
    static std::string usbRangeText() {
        return "over USB the register must be 0 to " + std::to_string(kMaxUsbRegister) +
               " and the page 0";
    }

    static bool rangeOk(int address, int page) {
        return address >= 0 && address <= kMaxRegister && page >= 0 && page <= kMaxPage;
    }
    static std::string rangeText() {
        return "the register must be 0 to " + std::to_string(kMaxRegister) + " and the page 0 to " +
               std::to_string(kMaxPage);
    }
    void checkRange(const char* operation, int address, int page) const {
        if (!rangeOk(address, page)) fail(operation, rangeText());
    }

    void check(const char* operation, QvBool ok) const {
        if (!ok) fail(operation);
    }
    [[noreturn]] void fail(std::string operation, const std::string& detail = {}) const {
        if (instance_ == nullptr) throw Error(std::move(operation), "an instrument moved from");
        throw Error(std::move(operation), name_, detail);
    }

    ConnectorInstance* instance_ = nullptr;
    bool open_ = false;
    bool usb_ = false;
    std::string name_;
};

}  // namespace qvconnector

#endif  // QVCONNECTOR_HPP
