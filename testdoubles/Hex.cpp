/*
 * Converts between raw bytes and readable hex text for comparisons in tests. Formatting splits
 * each byte into two digits; parsing pairs the digits up again and throws rather than return
 * partial output.
 */
#include "Hex.h"

#include <cctype>
#include <stdexcept>

namespace {

int digitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string toHex(const void* data, size_t length) {
    static const char kDigits[] = "0123456789ABCDEF";
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    std::string out;
    // Two digits and a separator per byte; the first byte has no separator, so this is one more
    // than needed.
    out.reserve(length * 3);
    for (size_t i = 0; i < length; ++i) {
        if (i != 0) out.push_back(' ');
        out.push_back(kDigits[bytes[i] >> 4]);
        out.push_back(kDigits[bytes[i] & 0x0F]);
    }
    return out;
}

std::string toHex(const std::string& bytes) {
    return toHex(bytes.data(), bytes.size());
}

std::string fromHex(const std::string& hex) {
    std::string out;
    // First digit of an unfinished pair, or -1 between pairs. Whitespace leaves it alone, so "0 8"
    // still gives the byte 0x08.
    int high = -1;
    for (char c : hex) {
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        int value = digitValue(c);
        if (value < 0) throw std::invalid_argument("fromHex: bad character in \"" + hex + "\"");
        if (high < 0) {
            high = value;
        } else {
            out.push_back(static_cast<char>((high << 4) | value));
            high = -1;
        }
    }
    if (high >= 0) throw std::invalid_argument("fromHex: odd digit count in \"" + hex + "\"");
    return out;
}
