// The USB transport of an instance: the instrument's write and read pipes and the command
// reports carried over them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv {

// Byte 3 of the network-setting reports.
enum class NetworkSelector : std::uint8_t { Ip = 0, Mask = 1, Gateway = 2, Mac = 3 };

constexpr std::size_t kNetworkReplySize = 6;
constexpr std::size_t kQueryReplySize = 20;
constexpr std::size_t kBootLoaderReplySize = 6;

class USBLayer {
  public:
    USBLayer(std::int32_t deviceType, std::uint16_t deviceInstance)
        : deviceType_(deviceType), deviceInstance_(deviceInstance) {}
    virtual ~USBLayer() = default;

    bool openPipes() { return false; }
    bool closePipes() { return true; }

    // Each exchange writes one report and reads a reply of at most the given size into `reply`;
    // `received` gets the number of reply bytes that arrived.
    bool readNetworkSetting(NetworkSelector, std::uint8_t*, std::uint32_t* received) {
        *received = 0;
        return false;
    }
    bool writeNetworkSetting(NetworkSelector, std::uint32_t) { return false; }
    bool query(std::uint8_t, std::uint8_t, std::uint8_t*, std::uint32_t* received) {
        *received = 0;
        return false;
    }
    bool enterBootLoader(std::uint8_t*) { return false; }

  private:
    std::int32_t deviceType_;
    std::uint16_t deviceInstance_;
};

}  // namespace qv
