// The frame decoder as a pure function of bytes: the input is one received frame. It is
// decoded plain (checked against the header rules, re-encoded to the same bytes, and
// decoded again behind a window offset), then twice as an encrypted frame through the
// fuzz TLS stand-in, whose plaintext the decoder must hand back exactly.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "ChannelManager.h"
#include "Frame.h"
#include "FuzzSupport.h"
#include "FuzzTlsWrapper.h"
#include "IoBuffer.h"

namespace {

constexpr int kFramingError = -251;

struct Header {
    bool valid = false;
    size_t headerSize = 0;
    uint16_t length = 0;
    uint32_t total = 0;
};

// The header rules, independent of the decoder.
Header parseHeader(const uint8_t* data, size_t size) {
    Header h;
    if (size < 4) return h;
    h.length = static_cast<uint16_t>(data[2] << 8 | data[3]);
    h.headerSize = 4;
    if ((data[1] & 0x03) == 1) {
        if (size < 8) return h;
        h.total = static_cast<uint32_t>(data[4]) << 24 | static_cast<uint32_t>(data[5]) << 16 |
                  static_cast<uint32_t>(data[6]) << 8 | data[7];
        if (h.total > (1u << 24)) return h;
        h.headerSize = 8;
    }
    h.valid = h.headerSize + h.length == size;
    return h;
}

void checkPlainDecode(const uint8_t* data, size_t size, size_t offset, const Header& h) {
    std::shared_ptr<IoBuffer> bytes = fuzz::bufferOf(data, size, offset);
    auto frame = std::make_shared<Frame>();
    const int status = ChannelManager::decodeFrame(frame, bytes, nullptr);
    fuzz::check(status == (h.valid ? 0 : kFramingError), "plain decode status");
    fuzz::check(bytes->start == offset && bytes->end == offset + size, "decode moved the window");
    if (!h.valid) return;

    fuzz::check(frame->channel == data[0] && frame->flags == data[1], "channel or flags");
    fuzz::check(frame->length == h.length && frame->totalLength == h.total, "length fields");
    fuzz::check(frame->buffer == bytes, "frame does not share the received buffer");
    fuzz::check(frame->payload == bytes->begin() + h.headerSize, "payload position");
    fuzz::check(memcmp(frame->payload, data + h.headerSize, h.length) == 0, "payload changed");

    // The reader's view of the same header.
    ChannelManager manager;
    fuzz::check(static_cast<size_t>(manager.getAdditionalBytesToRead(data)) + 4 == size,
                "getAdditionalBytesToRead disagrees with the decoder");

    // Re-encoding without TLS gives back the received bytes (or drops a frame that
    // claims encryption, bare error replies excepted).
    IoBuffer out;
    const ChannelManager::EncodeResult encoded = ChannelManager::encodeFrame(*frame, &out, nullptr);
    fuzz::check(encoded != ChannelManager::EncodeResult::kFailed, "plain encode failed");
    if (encoded == ChannelManager::EncodeResult::kEncoded) {
        fuzz::check(out.size() == size && memcmp(out.begin(), data, size) == 0,
                    "re-encoded frame differs");
    } else {
        fuzz::check((data[1] & FRAME_FLAG_ENCRYPTED) != 0, "plain frame dropped");
    }
}

// Decodes the frame through `tls`, whose state decides what the decoder must yield.
void checkEncryptedDecode(const uint8_t* data, size_t size, const Header& h,
                          fuzz::FuzzTlsWrapper* tls) {
    const bool encrypted = h.valid && (data[1] & FRAME_FLAG_ENCRYPTED) != 0;
    std::string available;
    bool corrupt = false;
    if (encrypted) {
        // What the pipeline holds once the payload is enqueued.
        fuzz::FuzzTlsWrapper preview = *tls;
        preview.decryptionPipelineEnqueue(const_cast<uint8_t*>(data + h.headerSize), h.length);
        preview.peekPlaintext(&available, &corrupt);
    }

    std::shared_ptr<IoBuffer> bytes = fuzz::bufferOf(data, size);
    auto frame = std::make_shared<Frame>();
    const int status = ChannelManager::decodeFrame(frame, bytes, tls);
    if (!encrypted) {
        fuzz::check(status == (h.valid ? 0 : kFramingError), "unencrypted decode status");
        if (h.valid) {
            fuzz::check(memcmp(frame->payload, data + h.headerSize, h.length) == 0,
                        "unencrypted payload changed");
        }
        return;
    }

    // The decoder takes plaintext while the ciphertext's room lasts, a plaintext that fills
    // it exactly included; more plaintext than room, no ciphertext at all and a corrupt
    // record fail.
    const bool fits = available.size() < h.length || (available.size() == h.length && h.length > 0);
    const bool ok = fits && !corrupt;
    fuzz::check(status == (ok ? 0 : kFramingError), "encrypted decode status");
    if (!ok) return;
    fuzz::check(frame->length == available.size(), "plaintext length");
    fuzz::check(frame->payload == bytes->begin() + h.headerSize, "plaintext position");
    fuzz::check(memcmp(frame->payload, available.data(), available.size()) == 0,
                "plaintext differs");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silenceLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0x10000 + 8) return -1;
    const Header h = parseHeader(data, size);
    checkPlainDecode(data, size, 0, h);
    checkPlainDecode(data, size, 3, h);

    // Twice through one pipeline: the second decode starts with what the first left over
    // (a partial record, so a record can span frames).
    fuzz::FuzzTlsWrapper tls;
    checkEncryptedDecode(data, size, h, &tls);
    checkEncryptedDecode(data, size, h, &tls);

    // A pipeline that refuses the ciphertext.
    fuzz::FuzzTlsWrapper refusing;
    refusing.refuseDecryptEnqueue = true;
    std::shared_ptr<IoBuffer> bytes = fuzz::bufferOf(data, size);
    auto frame = std::make_shared<Frame>();
    const bool encrypted = h.valid && (data[1] & FRAME_FLAG_ENCRYPTED) != 0;
    const int status = ChannelManager::decodeFrame(frame, bytes, &refusing);
    fuzz::check(status == (h.valid && !encrypted ? 0 : kFramingError), "refused enqueue status");
    return 0;
}
