/*
 * Recognises one message at the front of a byte buffer, in either of two encodings, without
 * consuming anything itself. The first byte tells binary from text, and the second separates the
 * text messages. The result gives the kind and the number of bytes it covers, or says that more
 * bytes are needed. No state is kept, so a message that arrives in pieces is parsed again from its
 * first byte each time.
 */
#include "command_parser.h"

#include "hex.h"

namespace qvsim {
namespace {

constexpr std::uint8_t kBinaryWrite = 0x02;
constexpr std::uint8_t kBinaryRead = 0x03;
// The kind byte and two bytes each for word and value; a read has no value.
constexpr std::size_t kBinaryWriteLength = 5;
constexpr std::size_t kBinaryReadLength = 3;
constexpr std::size_t kProbeLength = 2;
// Two leading characters and four hex digits each for word and value.
constexpr std::size_t kTextWriteLength = 10;
constexpr std::size_t kTextReadLength = 6;

CommandMessage needMore() { return {}; }

// Covers just the first byte, however many have arrived, so the bytes behind it are not counted as
// bad with it.
CommandMessage garbage() {
    CommandMessage message;
    message.kind = CommandMessage::Kind::Garbage;
    message.length = 1;
    return message;
}

// The low byte comes first: 0x34 0x12 gives 0x1234.
std::uint16_t littleEndian(const std::uint8_t* bytes) {
    return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
}

// The bytes 02 34 12 78 56 give a write of 0x5678 to word 0x1234 with length 5; bytes after those
// are left out of the length.
CommandMessage parseBinary(const std::uint8_t* data, std::size_t length) {
    const bool isWrite = data[0] == kBinaryWrite;
    const std::size_t needed = isWrite ? kBinaryWriteLength : kBinaryReadLength;
    if (length < needed) return needMore();
    CommandMessage message;
    message.kind = isWrite ? CommandMessage::Kind::Write : CommandMessage::Kind::Read;
    message.length = needed;
    message.word = littleEndian(data + 1);
    if (isWrite) message.value = littleEndian(data + 3);
    return message;
}

// Needs at least two bytes, which parseCommandMessage() has checked before it comes here.
CommandMessage parseText(const std::uint8_t* data, std::size_t length) {
    const bool isWrite = data[1] == '2';
    const std::size_t needed = isWrite ? kTextWriteLength : kTextReadLength;
    // Reject a bad digit as soon as it arrives rather than waiting for the whole message.
    for (std::size_t i = 2; i < length && i < needed; ++i) {
        if (hexDigitValue(static_cast<char>(data[i])) < 0) return garbage();
    }
    if (length < needed) return needMore();
    const char* digits = reinterpret_cast<const char*>(data);
    CommandMessage message;
    message.kind = isWrite ? CommandMessage::Kind::Write : CommandMessage::Kind::Read;
    message.text = true;
    message.length = needed;
    // Dereferenced without a test because the loop above has already turned away any character
    // that is not a hex digit, and the length check ensures that all of them are there.
    message.word = *decodeTextWord(digits + 2);
    if (isWrite) message.value = *decodeTextWord(digits + 6);
    return message;
}

}  // namespace

CommandMessage parseCommandMessage(const std::uint8_t* data, std::size_t length) {
    if (length == 0) return needMore();
    if (data[0] == kBinaryWrite || data[0] == kBinaryRead) return parseBinary(data, length);
    if (data[0] != '0') return garbage();
    // A lone '0' can still become a probe, a write or a read.
    if (length < 2) return needMore();
    switch (data[1]) {
        case '1': {
            CommandMessage probe;
            probe.kind = CommandMessage::Kind::Probe;
            probe.length = kProbeLength;
            return probe;
        }
        case '2':
        case '3':
            return parseText(data, length);
        default:
            return garbage();
    }
}

}  // namespace qvsim
