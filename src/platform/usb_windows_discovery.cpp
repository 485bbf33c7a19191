// Listing the instrument driver's interfaces on Windows: its device interface class and the
// registry entries of its interfaces.
//
// The interfaces of the class are listed with the device installation functions (present
// devices only), once per set. The device instance identifier of an interface is the
// "DeviceInstance" value of the interface's key below the class's DeviceClasses key. A pipe is
// a file below the interface path, opened by usb_windows_pipes.cpp.
// windows.h comes first: setupapi.h relies on its types.
#include <windows.h>

#include <setupapi.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "platform/usb_windows_pipe.h"

namespace qv::platform {
namespace {

// {5354FA28-6D14-4E35-A1F5-75BB54E6030F}
const GUID kInterfaceClass = {
    0x5354FA28, 0x6D14, 0x4E35, {0xA1, 0xF5, 0x75, 0xBB, 0x54, 0xE6, 0x03, 0x0F}};

// Only devices that are present, with the GUID taken as a device interface class.
constexpr DWORD kClassFlags = DIGCF_PRESENT | DIGCF_DEVICEINTERFACE;
static_assert(kClassFlags == 0x12, "present device interfaces");

constexpr char kDeviceClassesKeyFormat[] =
    "SYSTEM\\CURRENTCONTROLSET\\CONTROL\\DEVICECLASSES\\"
    "{%4.2lx-%2.2x-%2.2x-%.2x%.2x-%.2x%.2x%.2x%.2x%.2x%.2x}\\%s";

// Characters of the interface path that the key name writes as '#'.
constexpr std::size_t kHashPositions[] = {0, 1, 3};

// Registry key names are limited to 255 characters per component; a longer name cannot exist.
constexpr std::size_t kKeyNameCapacity = 512;

struct DeviceInfoSet {
    HDEVINFO set;
    explicit DeviceInfoSet(HDEVINFO s) : set(s) {}
    ~DeviceInfoSet() {
        if (set != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(set);
    }
};

struct RegistryKey {
    HKEY key = nullptr;
    ~RegistryKey() {
        if (key != nullptr) RegCloseKey(key);
    }
};

// Forms the name of an interface's key: the class GUID in lower-case hexadecimal, then the
// interface path with its characters 0, 1 and 3 written as '#' ("\\?\usb..." becomes
// "##?#usb..."). False when the name does not fit.
bool formKeyName(const char* interfacePath, char* name, std::size_t capacity) {
    const std::size_t pathLength = std::strlen(interfacePath);
    char keyPath[kKeyNameCapacity];
    if (pathLength >= sizeof keyPath) return false;
    std::memcpy(keyPath, interfacePath, pathLength + 1);
    for (const std::size_t i : kHashPositions) {
        if (i < pathLength) keyPath[i] = '#';
    }
    const GUID& g = kInterfaceClass;
    const int written =
        std::snprintf(name, capacity, kDeviceClassesKeyFormat, static_cast<unsigned long>(g.Data1),
                      g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                      g.Data4[5], g.Data4[6], g.Data4[7], keyPath);
    return written > 0 && static_cast<std::size_t>(written) < capacity;
}

}  // namespace

// ---- UsbInterfaceSet ---------------------------------------------------------------------------

struct UsbInterfaceSet::State {
    DeviceInfoSet devices{INVALID_HANDLE_VALUE};
    std::unique_ptr<unsigned char[]> detail;  // the last interface detail record read
    // What the pipes opened for the interface at `linkPosition` share (see WindowsInterfaceLink).
    WindowsInterfaceLink* link = nullptr;
    std::uint16_t linkPosition = 0;

    ~State() { releaseInterfaceLink(link); }

    WindowsInterfaceLink* linkFor(std::uint16_t position) {
        if (link == nullptr || linkPosition != position) {
            releaseInterfaceLink(link);
            link = newInterfaceLink();
            linkPosition = position;
        }
        return link;
    }
};

UsbInterfaceSet::UsbInterfaceSet() : state_(new (std::nothrow) State) {
    if (state_) {
        state_->devices.set = SetupDiGetClassDevsA(&kInterfaceClass, nullptr, nullptr, kClassFlags);
    }
}

UsbInterfaceSet::~UsbInterfaceSet() = default;

bool UsbInterfaceSet::ok() const { return state_ && state_->devices.set != INVALID_HANDLE_VALUE; }

UsbInterfaceSet::Lookup UsbInterfaceSet::interfacePath(std::uint16_t position, const char** path) {
    if (!ok()) return Lookup::NoInterface;
    SP_DEVICE_INTERFACE_DATA interfaceData{};
    interfaceData.cbSize = sizeof interfaceData;
    if (!SetupDiEnumDeviceInterfaces(state_->devices.set, nullptr, &kInterfaceClass, position,
                                     &interfaceData)) {
        return Lookup::NoInterface;
    }
    // First only the size the detail record needs, then the record itself.
    DWORD required = 0;
    SetupDiGetDeviceInterfaceDetailA(state_->devices.set, &interfaceData, nullptr, 0, &required,
                                     nullptr);
    if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) return Lookup::NoDetail;
    state_->detail.reset(new (std::nothrow) unsigned char[required]);
    if (!state_->detail) return Lookup::NoDetail;
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(state_->detail.get());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    if (!SetupDiGetDeviceInterfaceDetailA(state_->devices.set, &interfaceData, detail, required,
                                          nullptr, nullptr)) {
        state_->detail.reset();
        return Lookup::NoDetail;
    }
    *path = detail->DevicePath;
    return Lookup::Found;
}

bool UsbInterfaceSet::deviceInstanceId(std::uint16_t position, char* buffer, std::size_t capacity) {
    const char* path = nullptr;
    if (interfacePath(position, &path) != Lookup::Found) return false;
    char keyName[kKeyNameCapacity];
    if (capacity < 2 || !formKeyName(path, keyName, sizeof keyName)) return false;
    RegistryKey key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyName, 0, KEY_QUERY_VALUE, &key.key) != ERROR_SUCCESS) {
        return false;
    }
    // At most 255 bytes, one less than the caller's room, which keeps a place for the
    // terminator that a stored text may lack. The value's type is not examined.
    DWORD size = static_cast<DWORD>(capacity - 1 < 255 ? capacity - 1 : 255);
    if (RegQueryValueExA(key.key, "DeviceInstance", nullptr, nullptr,
                         reinterpret_cast<BYTE*>(buffer), &size) != ERROR_SUCCESS) {
        return false;
    }
    buffer[size] = '\0';
    return true;
}

PipeHandle UsbInterfaceSet::openPipe(std::uint16_t position, const char* pipeName,
                                     PipeAccess access, ReadCompletionSink* sink,
                                     OpenFailure* failure) {
    const char* path = nullptr;
    if (interfacePath(position, &path) != Lookup::Found) {
        if (failure != nullptr) failure->refusal = Refusal::NotFound;
        return kInvalidPipe;
    }
    // The interface path (shorter than the path buffers of discovery) followed by the pipe name.
    char pipePath[kKeyNameCapacity];
    const std::size_t pathLength = std::strlen(path);
    const std::size_t nameLength = std::strlen(pipeName);
    if (pathLength + nameLength >= sizeof pipePath) {
        if (failure != nullptr) failure->refusal = Refusal::Failed;
        return kInvalidPipe;
    }
    std::memcpy(pipePath, path, pathLength);
    std::memcpy(pipePath + pathLength, pipeName, nameLength + 1);
    return openWindowsPipe(pipePath, access, state_->linkFor(position), sink, failure);
}

}  // namespace qv::platform
