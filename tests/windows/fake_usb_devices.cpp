/*
 * Registers devices through SetupAPI and completes their state with direct registry writes, so
 * that a query for present interfaces returns them. The constructor clears leftovers and opens one
 * device information set. Each add() puts a device and its interface into that set, then writes
 * the Linked value below the class key. The free functions at the end query the system afresh
 * instead of using the object's set, so they also see the effect of those registry writes. The
 * destructor removes the recorded devices before it destroys the set and deletes the class key.
 */
#include "fake_usb_devices.h"

#include <cstring>
#include <memory>

namespace wintest {

// Must stay equal to the GUID spelled out in kClassKey: SetupAPI gets this one, the direct
// registry calls get the text.
const GUID kInterfaceClass = {
    0x5354FA28, 0x6D14, 0x4E35, {0xA1, 0xF5, 0x75, 0xBB, 0x54, 0xE6, 0x03, 0x0F}};

namespace {

// The class's key below which each interface has its own key. The wide registry functions are
// used here because the ANSI ones of Wine take key names of at most 255 characters.
const std::wstring kClassKey =
    L"SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\{5354fa28-6d14-4e35-a1f5-75bb54e6030f}";

// Each char becomes one wchar_t with no code page conversion, which is enough for ASCII
// identifiers.
std::wstring wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// An interface path as the name of its key: "\\?\" becomes "##?#".
std::wstring keyNameOf(const std::string& interfacePath) {
    std::wstring name = wide(interfacePath);
    for (const std::size_t i : {0, 1, 3}) {
        if (i < name.size()) name[i] = L'#';
    }
    return name;
}

// Call this directly after the failed function, since another API call in between can replace the
// error code.
std::string lastErrorText(const char* what) {
    return std::string(what) + " failed with error " + std::to_string(GetLastError());
}

std::string interfacePathOf(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* interfaceData) {
    DWORD required = 0;
    // This call has no buffer and so is expected to fail; only the size it stores in required
    // matters. If that stays 0, the next check returns an empty path.
    SetupDiGetDeviceInterfaceDetailA(set, interfaceData, nullptr, 0, &required, nullptr);
    if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) return "";
    std::unique_ptr<unsigned char[]> storage(new unsigned char[required]);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(storage.get());
    // cbSize is the size of the fixed structure, not of the larger buffer allocated for the path.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    if (!SetupDiGetDeviceInterfaceDetailA(set, interfaceData, detail, required, nullptr, nullptr)) {
        return "";
    }
    return detail->DevicePath;
}

// Removes every device in the set.
void removeAll(HDEVINFO set) {
    // Enumeration finishes before the first removal, so the index never runs over a set that is
    // being changed.
    std::vector<SP_DEVINFO_DATA> devices;
    for (DWORD i = 0;; ++i) {
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof device;
        if (!SetupDiEnumDeviceInfo(set, i, &device)) break;
        devices.push_back(device);
    }
    for (SP_DEVINFO_DATA& device : devices) SetupDiRemoveDevice(set, &device);
}

}  // namespace

std::string deviceId(const std::string& productId, const std::string& instance) {
    return "USB\\VID_04D8&PID_" + productId + "\\" + instance;
}

FakeUsbDevices::FakeUsbDevices() {
    // Whatever an earlier test left: devices of the class and devices with its interfaces.
    for (const DWORD flags : {DWORD{0}, DWORD{DIGCF_DEVICEINTERFACE}}) {
        // With flags 0 the GUID is taken as a setup class, with DIGCF_DEVICEINTERFACE as an
        // interface class. DIGCF_PRESENT is left out so that devices not marked present are found
        // too.
        const HDEVINFO old = SetupDiGetClassDevsA(&kInterfaceClass, nullptr, nullptr, flags);
        if (old == INVALID_HANDLE_VALUE) continue;
        removeAll(old);
        SetupDiDestroyDeviceInfoList(old);
    }
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kClassKey.c_str());
    set_ = SetupDiCreateDeviceInfoList(&kInterfaceClass, nullptr);
    if (set_ == INVALID_HANDLE_VALUE) error_ = lastErrorText("SetupDiCreateDeviceInfoList");
}

FakeUsbDevices::~FakeUsbDevices() {
    if (set_ == INVALID_HANDLE_VALUE) return;
    for (SP_DEVINFO_DATA& device : devices_) SetupDiRemoveDevice(set_, &device);
    SetupDiDestroyDeviceInfoList(set_);
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kClassKey.c_str());
}

std::string FakeUsbDevices::add(const std::string& instanceId, const std::string& referenceString) {
    if (set_ == INVALID_HANDLE_VALUE) return "";
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    // Creation flags of 0 make instanceId the complete identifier, not a stem to number, so an
    // identifier that is already registered fails here.
    if (!SetupDiCreateDeviceInfoA(set_, instanceId.c_str(), &kInterfaceClass, nullptr, nullptr, 0,
                                  &device)) {
        error_ = lastErrorText("SetupDiCreateDeviceInfoA") + " for " + instanceId;
        return "";
    }
    if (!SetupDiRegisterDeviceInfo(set_, &device, 0, nullptr, nullptr, nullptr)) {
        error_ = lastErrorText("SetupDiRegisterDeviceInfo") + " for " + instanceId;
        return "";
    }
    // Recorded as soon as it is registered, so the destructor removes the device even if a later
    // step returns "".
    devices_.push_back(device);

    SP_DEVICE_INTERFACE_DATA interfaceData{};
    interfaceData.cbSize = sizeof interfaceData;
    if (!SetupDiCreateDeviceInterfaceA(set_, &device, &kInterfaceClass,
                                       referenceString.empty() ? nullptr : referenceString.c_str(),
                                       0, &interfaceData)) {
        error_ = lastErrorText("SetupDiCreateDeviceInterfaceA") + " for " + instanceId;
        return "";
    }
    const std::string path = interfacePathOf(set_, &interfaceData);
    if (path.empty()) {
        error_ = lastErrorText("SetupDiGetDeviceInterfaceDetailA") + " for " + instanceId;
        return "";
    }

    // A present interface is one whose "#<reference string>\Control" key says Linked = 1; the
    // driver sets that when the device arrives.
    const std::size_t baseLength =
        referenceString.empty() ? path.size() : path.size() - referenceString.size() - 1;
    // The platform's path ends in "\" plus the reference string, which is cut off here: with
    // "abc", an 80-character path keeps 80 - 3 - 1 = 76. Without a reference string the whole path
    // is used and the subkey is just "#".
    const std::wstring controlKey = kClassKey + L"\\" + keyNameOf(path.substr(0, baseLength)) +
                                    L"\\#" + wide(referenceString) + L"\\Control";
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, controlKey.c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                        nullptr, &key, nullptr) != ERROR_SUCCESS) {
        error_ = "cannot create the interface's Control key for " + instanceId;
        return "";
    }
    const DWORD linked = 1;
    const LONG set = RegSetValueExW(key, L"Linked", 0, REG_DWORD,
                                    reinterpret_cast<const BYTE*>(&linked), sizeof linked);
    // Closed before the result is checked, so the key is released on both outcomes.
    RegCloseKey(key);
    if (set != ERROR_SUCCESS) {
        error_ = "cannot set Linked for " + instanceId;
        return "";
    }
    return path;
}

bool FakeUsbDevices::setDeviceInstance(const std::string& interfacePath, const char* value) {
    const std::wstring name = kClassKey + L"\\" + keyNameOf(interfacePath);
    HKEY key = nullptr;
    // Creates the key if it is missing, also when the value is only to be removed.
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, name.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                        &key, nullptr) != ERROR_SUCCESS) {
        return false;
    }
    const LONG result =
        value == nullptr
            ? RegDeleteValueW(key, L"DeviceInstance")
            : RegSetValueExA(key, "DeviceInstance", 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                             static_cast<DWORD>(std::strlen(value) + 1));
    RegCloseKey(key);
    // Removing a value that does not exist counts as success, so a removal can be repeated.
    return result == ERROR_SUCCESS || (value == nullptr && result == ERROR_FILE_NOT_FOUND);
}

std::vector<std::string> presentInterfacePaths() {
    std::vector<std::string> paths;
    const HDEVINFO set = SetupDiGetClassDevsA(&kInterfaceClass, nullptr, nullptr,
                                              DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return paths;
    for (DWORD i = 0;; ++i) {
        SP_DEVICE_INTERFACE_DATA interfaceData{};
        interfaceData.cbSize = sizeof interfaceData;
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, &kInterfaceClass, i, &interfaceData)) break;
        // A path that cannot be read is still added, as "", so that positions in the vector match
        // the enumeration indexes.
        paths.push_back(interfacePathOf(set, &interfaceData));
    }
    SetupDiDestroyDeviceInfoList(set);
    return paths;
}

// Enumerates again on each call and compares exactly, including letter case.
int positionOf(const std::string& interfacePath) {
    const std::vector<std::string> paths = presentInterfacePaths();
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (paths[i] == interfacePath) return static_cast<int>(i);
    }
    return -1;
}

}  // namespace wintest
