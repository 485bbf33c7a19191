// The version resources of the shipped files, as Windows reads them (GetFileVersionInfo).
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// found stays false until the fixed part has been read in full, so the other fields mean something
// only once it is true. text() searches the raw block in data, which is why the block is kept in
// the struct after versionOf returns.
struct VersionInfo {
    bool found = false;
    std::string fixedFileVersion;  // from the fixed part, "a.b.c.d"
    std::string fixedProductVersion;
    DWORD fileType = 0;
    std::string text(const char* name) const {
        void* value = nullptr;
        UINT size = 0;
        // Only the 040904B0 string block is searched; a name stored under another block comes back
        // as "", the same as a missing one.
        const std::string path = std::string("\\StringFileInfo\\040904B0\\") + name;
        if (!VerQueryValueA(data.data(), path.c_str(), &value, &size) || size == 0) return "";
        return std::string(static_cast<const char*>(value));
    }
    std::vector<char> data;
};

std::string dotted(DWORD high, DWORD low) {
    return std::to_string(HIWORD(high)) + "." + std::to_string(LOWORD(high)) + "." +
           std::to_string(HIWORD(low)) + "." + std::to_string(LOWORD(low));
}

VersionInfo versionOf(const std::string& path) {
    VersionInfo info;
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
    if (size == 0) return info;
    info.data.resize(size);
    if (!GetFileVersionInfoA(path.c_str(), 0, size, info.data.data())) return info;
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT fixedSize = 0;
    // The root query yields a pointer into info.data, not a copy, so the numbers are taken out
    // below while the block is in place.
    if (!VerQueryValueA(info.data.data(), "\\", reinterpret_cast<void**>(&fixed), &fixedSize) ||
        fixedSize < sizeof(VS_FIXEDFILEINFO)) {
        return info;
    }
    info.found = true;
    info.fixedFileVersion = dotted(fixed->dwFileVersionMS, fixed->dwFileVersionLS);
    info.fixedProductVersion = dotted(fixed->dwProductVersionMS, fixed->dwProductVersionLS);
    info.fileType = fixed->dwFileType;
    return info;
}

// The loaded library's own file, wherever the search path found it.
std::string loadedLibraryPath() {
    const HMODULE module = LoadLibraryA("qvconnector.dll");
    if (module == nullptr) return "";
    char path[MAX_PATH];
    // A failure here gives length 0 and so an empty path, the same result as a library that did
    // not load; the test refuses both.
    const DWORD length = GetModuleFileNameA(module, path, sizeof path);
    return std::string(path, length);
}

std::string windowsPathOf(const std::string& nativePath) {
    // "/build/qvctl.exe" becomes "Z:\build\qvctl.exe".
    std::string path = "Z:" + nativePath;
    for (char& c : path) {
        if (c == '/') c = '\\';
    }
    return path;
}

TEST(VersionResource, LibraryAndQvctlCarryProductAndFileVersion) {
    const struct {
        std::string path;
        DWORD fileType;
        const char* originalName;
    } files[] = {{loadedLibraryPath(), VFT_DLL, "qvconnector.dll"},
                 {windowsPathOf(QVCTL_PATH), VFT_APP, "qvctl.exe"}};
    const std::string version = QV_VERSION;
    for (const auto& file : files) {
        SCOPED_TRACE(file.path);
        ASSERT_FALSE(file.path.empty());
        const VersionInfo info = versionOf(file.path);
        ASSERT_TRUE(info.found) << "no version resource";
        EXPECT_EQ(info.fixedFileVersion, version + ".0");
        EXPECT_EQ(info.fixedProductVersion, version + ".0");
        EXPECT_EQ(info.fileType, file.fileType);
        EXPECT_EQ(info.text("ProductName"), "qvconnector");
        EXPECT_EQ(info.text("ProductVersion"), version);
        EXPECT_EQ(info.text("FileVersion"), version);
        EXPECT_EQ(info.text("OriginalFilename"), file.originalName);
        EXPECT_FALSE(info.text("FileDescription").empty());
    }
}

}  // namespace
