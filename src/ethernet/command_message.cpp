/*
 * Lays out read and write requests as a kind, a word number and, for writes, a value. Both
 * encodings keep this order and send the low byte of each number first; text spends two characters
 * on each binary byte. The builders return the length because no terminator is written.
 */
#include "ethernet/command_message.h"

namespace qv {
namespace {

void writeHexByte(std::uint8_t byte, char* out) {
    static const char kDigits[] = "0123456789abcdef";
    out[0] = kDigits[byte >> 4];
    out[1] = kDigits[byte & 0xF];
}

void writeKindText(std::uint8_t kind, unsigned char* out) {
    out[0] = '0';
    // Gives one digit, so it holds only for kinds up to 9.
    out[1] = static_cast<unsigned char>('0' + kind);
}

void writeLittleEndian(std::uint16_t number, unsigned char* out) {
    out[0] = static_cast<unsigned char>(number & 0xFF);
    out[1] = static_cast<unsigned char>(number >> 8);
}

}  // namespace

void writeTextForm(std::uint16_t number, char* out) {
    writeHexByte(static_cast<std::uint8_t>(number & 0xFF), out);
    writeHexByte(static_cast<std::uint8_t>(number >> 8), out + 2);
}

std::size_t buildWriteMessage(bool textEncoding, std::uint16_t word, std::uint16_t value,
                              unsigned char* out) {
    // Writing value 1 to word 0x8004 gives the text "0204800100", or the bytes 02 04 80 01 00 in
    // binary.
    if (textEncoding) {
        writeKindText(kCommandWrite, out);
        writeTextForm(word, reinterpret_cast<char*>(out + 2));
        writeTextForm(value, reinterpret_cast<char*>(out + 6));
        return 10;
    }
    out[0] = kCommandWrite;
    writeLittleEndian(word, out + 1);
    writeLittleEndian(value, out + 3);
    return 5;
}

std::size_t buildReadMessage(bool textEncoding, std::uint16_t word, unsigned char* out) {
    if (textEncoding) {
        writeKindText(kCommandRead, out);
        writeTextForm(word, reinterpret_cast<char*>(out + 2));
        return 6;
    }
    out[0] = kCommandRead;
    writeLittleEndian(word, out + 1);
    return 3;
}

}  // namespace qv
