/*
 * Helpers shared by the fuzz targets: log muting, an abort for broken invariants, a reader that
 * turns raw input into values, and conversions between plain bytes and IoBuffer. ByteReader keeps
 * one position that only moves forward and stops at the input's length.
 */
#include "FuzzSupport.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ProtoLogHandler.h"
#include "VeskLog.h"

namespace fuzz {

void silenceLogs() {
    VeskUtil::SetLogSink([](const std::string&) {});
    VeskUtil::InstallProtobufLogHandler();  // The message library's lines go the same way.
}

void fail(const char* what) {
    fprintf(stderr, "fuzz invariant broken: %s\n", what);
    abort();
}

uint8_t ByteReader::byte() {
    if (mPos >= mSize) return 0;
    return mData[mPos++];
}

uint16_t ByteReader::u16() {
    const uint8_t high = byte();
    // Read in its own statement because the operands of | have no fixed order: two byte() calls in
    // one expression could swap the halves.
    return static_cast<uint16_t>(high << 8 | byte());
}

const uint8_t* ByteReader::take(size_t n, size_t* got) {
    // Cannot wrap, as byte() and take() never move mPos past mSize.
    const size_t available = mSize - mPos;
    *got = n < available ? n : available;
    const uint8_t* p = mData + mPos;
    mPos += *got;
    return p;
}

std::shared_ptr<IoBuffer> bufferOf(const uint8_t* data, size_t length, size_t offset) {
    auto buffer = std::make_shared<IoBuffer>(static_cast<unsigned int>(offset + length));
    if (offset > 0) memset(buffer->data, 0xEE, offset);
    if (length > 0) memcpy(buffer->data + offset, data, length);
    buffer->start = static_cast<uint32_t>(offset);
    return buffer;
}

std::string bytesOf(const IoBuffer& buffer) {
    return std::string(reinterpret_cast<const char*>(buffer.begin()), buffer.size());
}

}  // namespace fuzz
