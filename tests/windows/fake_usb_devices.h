// Instruments "attached" by USB, for the Windows tests under Wine: devices registered with the
// device installation functions, each with one interface of the instrument driver's class,
// marked linked so that a listing of present interfaces includes it. The library then finds
// them through the same SetupAPI and registry calls as it finds real ones.
#pragma once

#include <windows.h>

#include <setupapi.h>

#include <cstdint>
#include <string>
#include <vector>

namespace wintest {

// {5354FA28-6D14-4E35-A1F5-75BB54E6030F}, the driver's device interface class.
extern const GUID kInterfaceClass;

// Device instance identifier of a product's device: USB\VID_04D8&PID_<pid>\<instance>.
std::string deviceId(const std::string& productId, const std::string& instance = "5&1234");

class FakeUsbDevices {
  public:
    // Starts from a registry without any device or interface of the driver's class.
    FakeUsbDevices();
    // Removes every device it added, and with them their interfaces.
    ~FakeUsbDevices();
    FakeUsbDevices(const FakeUsbDevices&) = delete;
    FakeUsbDevices& operator=(const FakeUsbDevices&) = delete;

    // Registers a device with this instance identifier and an interface of the driver's class
    // (with a reference string, if one is given, which the platform appends to the interface
    // path). Returns the interface path, or "" with error() set.
    std::string add(const std::string& instanceId, const std::string& referenceString = "");

    // Sets (or, for null, removes) the "DeviceInstance" value of the key that the library reads
    // for an interface path: the path with characters 0, 1 and 3 as '#', below the class key.
    // For an interface with a reference string that key is not the platform's own (the
    // platform keeps "#<reference string>" below the interface's key), so the platform still
    // lists the interface; for one without, the value is what ties the interface to its device.
    bool setDeviceInstance(const std::string& interfacePath, const char* value);

    const std::string& error() const { return error_; }

  private:
    HDEVINFO set_ = INVALID_HANDLE_VALUE;
    std::vector<SP_DEVINFO_DATA> devices_;
    std::string error_;
};

// The present interfaces of the driver's class in enumeration order, as the platform lists them.
std::vector<std::string> presentInterfacePaths();

// The enumeration position of an interface path, or -1.
int positionOf(const std::string& interfacePath);

}  // namespace wintest
