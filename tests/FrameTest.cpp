// Wire layout of frames: decoding (with in-place decryption), encoding and
// fragmentation, as pure functions of bytes.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ChannelManager.h"
#include "ChannelManagerTestFakes.h"
#include "Frame.h"
#include "Hex.h"
#include "IoBuffer.h"
#include "LogCapture.h"

namespace {

// These tests drive the static frame functions of ChannelManager with plain bytes, without any
// transport. Decoding takes a buffer, reads a 4-byte header (8 bytes for a first fragment) and
// leaves the payload pointing into that same buffer, decrypted in place when a TLS wrapper is
// given. Encoding goes the other way, and fragmentation cuts a message into frames that share one
// copy of it. The fake wrapper seals records with 29 bytes of overhead and can be told to fail at
// chosen steps. The last test joins fragmentation, encoding and decoding into a round trip.
constexpr PassThroughTlsWrapper::RecordForm kXor = PassThroughTlsWrapper::kXorRecords;

// A buffer of exactly the given bytes, so that ASan sees any read past it.
std::shared_ptr<IoBuffer> bufferOf(const std::string& bytes) {
    auto buffer = std::make_shared<IoBuffer>(static_cast<unsigned int>(bytes.size()));
    // An empty input is valid here, and the guard keeps memcpy from being called with nothing to
    // copy.
    if (!bytes.empty()) memcpy(buffer->data, bytes.data(), bytes.size());
    return buffer;
}

// Copies by pointer and length, since a payload may contain zero bytes and often starts in the
// middle of its buffer.
std::string payloadOf(const Frame& frame) {
    return std::string(reinterpret_cast<const char*>(frame.payload), frame.length);
}

// Builds the 4-byte header with the length in big-endian order, so 100 becomes 00 64. The extra
// 4-byte total of a first fragment is not added.
std::string header(uint8_t channel, uint8_t flags, unsigned int length) {
    std::string h;
    h.push_back(static_cast<char>(channel));
    h.push_back(static_cast<char>(flags));
    h.push_back(static_cast<char>(length >> 8));
    h.push_back(static_cast<char>(length & 0xFF));
    return h;
}

// One row of the decoding table. For rows with a nonzero status just the status and the log line
// are compared, so their remaining fields are filler.
struct DecodeCase {
    const char* name;
    const char* input;  // Hex of the whole received frame.
    int status;
    const char* log;    // Expected log line (exact); "" for none.
    uint8_t channel;
    uint8_t flags;
    uint16_t length;
    // Filled from the wire for first fragments; for other kinds the rows expect 0.
    uint32_t totalLength;
    const char* payload;  // Hex.
};

const DecodeCase kDecodeCases[] = {
    {"empty", "", -251, "Framing error: encoded_size=0", 0, 0, 0, 0, ""},
    {"three bytes", "00 03 00", -251, "Framing error: encoded_size=3", 0, 0, 0, 0, ""},
    {"unfragmented", "02 03 00 02 AB CD", 0, "", 2, 0x03, 2, 0, "AB CD"},
    {"continuation", "05 00 00 01 EE", 0, "", 5, 0x00, 1, 0, "EE"},
    {"last", "05 02 00 01 EE", 0, "", 5, 0x02, 1, 0, "EE"},
    {"first", "05 01 00 01 00 00 40 00 EE", 0, "", 5, 0x01, 1, 16384, "EE"},
    {"first with length 0 and total 0", "00 01 00 00 00 00 00 00", 0, "", 0, 0x01, 0, 0, ""},
    {"first announcing 2^24", "00 01 00 00 01 00 00 00", 0, "", 0, 0x01, 0, 16777216, ""},
    {"first announcing 2^24 + 1", "00 01 00 00 01 00 00 01", -251,
     "Framing error: message length too big: 16777217", 0, 0, 0, 0, ""},
    {"first announcing 2^32 - 1", "00 01 00 00 FF FF FF FF", -251,
     "Framing error: message length too big: 4294967295", 0, 0, 0, 0, ""},
    {"first without its total", "00 01 00 00 00 00 00", -251,
     "Framing error: FRAG_FIRST encoded_size=7", 0, 0, 0, 0, ""},
    {"first header only", "00 01 00 00", -251, "Framing error: FRAG_FIRST encoded_size=4", 0, 0, 0,
     0, ""},
    {"truncated payload", "00 03 00 0A 01 02 03 04 05 06 07 08 09", -251,
     "Framing error: len=13 framelen=10", 0, 0, 0, 0, ""},
    {"oversize payload", "00 03 00 01 AA BB", -251, "Framing error: len=6 framelen=1", 0, 0, 0, 0,
     ""},
    {"first with truncated payload", "00 01 00 02 00 00 00 02 AA", -251,
     "Framing error: len=9 framelen=2", 0, 0, 0, 0, ""},
    {"high flag bits kept", "00 F3 00 01 AA", 0, "", 0, 0xF3, 1, 0, "AA"},
    {"channel-control flag", "03 07 00 02 00 07", 0, "", 3, 0x07, 2, 0, "00 07"},
    {"encrypted without wrapper left as is", "00 0B 00 02 12 34", 0, "", 0, 0x0B, 2, 0, "12 34"},
    {"channel 255", "FF 03 00 01 00", 0, "", 255, 0x03, 1, 0, "00"},
};

TEST(FrameDecodeTest, HeaderTable) {
    for (const DecodeCase& c : kDecodeCases) {
        SCOPED_TRACE(c.name);
        // Created anew for each row, so lines() holds nothing from the rows before.
        LogCapture log;
        auto frame = std::make_shared<Frame>();
        std::shared_ptr<IoBuffer> bytes = bufferOf(fromHex(c.input));
        // No TLS wrapper is passed, so a frame with the encrypted bit set is decoded with its
        // payload untouched.
        EXPECT_EQ(c.status, ChannelManager::decodeFrame(frame, bytes, nullptr));
        if (c.log[0] != '\0') {
            EXPECT_EQ(std::vector<std::string>{c.log}, log.lines());
        } else {
            EXPECT_TRUE(log.lines().empty());
        }
        if (c.status != 0) continue;
        EXPECT_EQ(c.channel, frame->channel);
        EXPECT_EQ(c.flags, frame->flags);
        EXPECT_EQ(c.length, frame->length);
        EXPECT_EQ(c.totalLength, frame->totalLength);
        EXPECT_EQ(c.payload, toHex(frame->payload, frame->length));
        // Decoding copies nothing: the frame holds the same buffer and keeps it alive for as long
        // as the payload pointer is used.
        EXPECT_EQ(bytes, frame->buffer);
        // A first fragment (kind 1) has its total length after the header, so its payload starts
        // at byte 8 and not at byte 4.
        EXPECT_EQ(bytes->data + (frame->fragKind() == 1 ? 8 : 4), frame->payload);
    }
}

TEST(FrameDecodeTest, DecodesWithinTheBufferWindow) {
    // A window that does not start at offset 0 (trailing bytes outside it are ignored).
    std::shared_ptr<IoBuffer> bytes = bufferOf(fromHex("99 99 00 03 00 01 AA 77"));
    // The frame occupies bytes 2 to 6, and end is exclusive. The payload therefore sits at 2 + 4 =
    // 6, and the 77 at index 7 is not counted as part of the frame.
    bytes->start = 2;
    bytes->end = 7;
    auto frame = std::make_shared<Frame>();
    ASSERT_EQ(0, ChannelManager::decodeFrame(frame, bytes, nullptr));
    EXPECT_EQ(bytes->data + 6, frame->payload);
    EXPECT_EQ("AA", toHex(frame->payload, frame->length));
}

TEST(FrameDecodeTest, EveryTruncationOfAFrameFails) {
    // A first fragment with 8 header bytes and 5 payload bytes. Cutting it at 0 to 12 bytes passes
    // through all three length checks: below 4 bytes, below 8, and header complete but payload
    // short.
    const std::string whole = fromHex("07 01 00 05 00 00 00 09 01 02 03 04 05");
    for (size_t n = 0; n < whole.size(); ++n) {
        SCOPED_TRACE(n);
        LogCapture log;
        auto frame = std::make_shared<Frame>();
        EXPECT_EQ(-251, ChannelManager::decodeFrame(frame, bufferOf(whole.substr(0, n)), nullptr));
        // One failure must log one line, not a series of follow-up errors.
        EXPECT_EQ(1u, log.lines().size());
    }
    auto frame = std::make_shared<Frame>();
    EXPECT_EQ(0, ChannelManager::decodeFrame(frame, bufferOf(whole), nullptr));
}

TEST(FrameDecodeTest, ArbitraryBytesNeverCrash) {
    // Deterministic pseudo-random headers and lengths; ASan checks every access.
    LogCapture log;
    // A fixed seed makes a failing iteration repeatable.
    uint32_t state = 12345;
    auto next = [&state] {
        state = state * 1103515245u + 12345u;
        // Takes a byte from the upper half because the low bits of such a generator repeat after
        // very short periods.
        return static_cast<uint8_t>(state >> 16);
    };
    // One wrapper serves the whole loop, so anything a malformed record leaves inside it is still
    // there for the next frame.
    PassThroughTlsWrapper ssl{kXor};
    // Bit 0 of i selects a consistent length field and bit 1 selects the wrapper, so the four
    // combinations take turns.
    for (int i = 0; i < 4000; ++i) {
        std::string bytes(next() % 24, '\0');
        for (char& b : bytes) b = static_cast<char>(next());
        if (bytes.size() >= 4 && (i & 1) != 0) {
            // Make the length field consistent half of the time.
            const unsigned int headerSize = (bytes[1] & 3) == 1 ? 8 : 4;
            if (bytes.size() >= headerSize) {
                const unsigned int length = static_cast<unsigned int>(bytes.size()) - headerSize;
                // At most 23 - 4 = 19 payload bytes are possible, so the high length byte is zero
                // and the low one holds it all.
                bytes[2] = 0;
                bytes[3] = static_cast<char>(length);
            }
        }
        auto frame = std::make_shared<Frame>();
        const int status = ChannelManager::decodeFrame(frame, bufferOf(bytes), (i & 2) ? &ssl : nullptr);
        EXPECT_TRUE(status == 0 || status == -251);
        if (status == 0) {
            // Holds after decryption too: the payload must end inside the buffer's window.
            EXPECT_LE(frame->payload + frame->length, frame->buffer->data + frame->buffer->end);
        }
    }
}

struct AdditionalCase {
    const char* header;
    int more;
};

TEST(FrameDecodeTest, AdditionalBytesToRead) {
    // The expected count is the length field plus 4 for a first fragment, recognised by the low
    // two flag bits alone. 00 01 01 00 gives 256 + 4 = 260, and F1 counts as a first fragment
    // while 0E does not. The largest result, 65539, no longer fits 16 bits.
    const AdditionalCase cases[] = {
        {"00 03 00 00", 0},        {"00 01 00 00", 4},     {"00 01 01 00", 260},
        {"00 00 FF FF", 65535},    {"00 01 FF FF", 65539}, {"00 F1 00 10", 20},
        {"00 0E 00 10", 16},       {"00 02 3F 00", 16128},
    };
    ChannelManager manager;
    for (const AdditionalCase& c : cases) {
        SCOPED_TRACE(c.header);
        const std::string h = fromHex(c.header);
        EXPECT_EQ(c.more, manager.getAdditionalBytesToRead(reinterpret_cast<const uint8_t*>(h.data())));
    }
}

TEST(FrameDecryptTest, DecryptsInPlace) {
    // 100 ciphertext bytes holding 71 plaintext bytes.
    std::string plain(71, '\0');
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i * 7);
    const std::string record = PassThroughTlsWrapper::seal(kXor, plain);
    ASSERT_EQ(100u, record.size());

    PassThroughTlsWrapper ssl{kXor};
    auto frame = std::make_shared<Frame>();
    // Flags 0x0B combine unfragmented (3) with encrypted (8).
    std::shared_ptr<IoBuffer> bytes = bufferOf(header(4, 0x0B, 100) + record);
    ASSERT_EQ(0, ChannelManager::decodeFrame(frame, bytes, &ssl));
    // The length is rewritten from the 100 bytes on the wire to the 71 bytes of plaintext, while
    // the payload pointer stays where it was.
    EXPECT_EQ(71, frame->length);
    EXPECT_EQ(bytes->data + 4, frame->payload);
    EXPECT_EQ(plain, payloadOf(*frame));
    // The encrypted bit survives decryption. It tells how the frame travelled, not that its
    // payload is still ciphertext.
    EXPECT_EQ(0x0B, frame->flags);
}

TEST(FrameDecryptTest, SeveralRecordsInOneFrame) {
    PassThroughTlsWrapper ssl{kXor};
    // The two records take 35 and 34 bytes. Decoding has to go on past the first one and join both
    // plaintexts without a gap.
    const std::string cipher =
        PassThroughTlsWrapper::seal(kXor, "hello ") + PassThroughTlsWrapper::seal(kXor, "world");
    auto frame = std::make_shared<Frame>();
    ASSERT_EQ(0, ChannelManager::decodeFrame(
                     frame, bufferOf(header(0, 0x0B, static_cast<unsigned int>(cipher.size())) + cipher),
                     &ssl));
    EXPECT_EQ("hello world", payloadOf(*frame));
}

TEST(FrameDecryptTest, RecordWithoutDataDecryptsToNothing) {
    PassThroughTlsWrapper ssl{kXor};
    // The 29 bytes of overhead are there but no plaintext. This succeeds with length 0, unlike an
    // encrypted frame with no ciphertext at all, which is an error.
    const std::string cipher = PassThroughTlsWrapper::seal(kXor, "");
    auto frame = std::make_shared<Frame>();
    ASSERT_EQ(0, ChannelManager::decodeFrame(
                     frame, bufferOf(header(0, 0x0B, static_cast<unsigned int>(cipher.size())) + cipher),
                     &ssl));
    EXPECT_EQ(0, frame->length);
}

TEST(FrameDecryptTest, PlainFrameIsNotDecrypted) {
    PassThroughTlsWrapper ssl{kXor};
    auto frame = std::make_shared<Frame>();
    // The wrapper is available, but flags 0x03 lack the encrypted bit, so the bytes must pass
    // through unchanged.
    ASSERT_EQ(0, ChannelManager::decodeFrame(frame, bufferOf(fromHex("00 03 00 02 12 34")), &ssl));
    EXPECT_EQ("12 34", toHex(frame->payload, frame->length));
}

struct DecryptFailure {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything; they change
    // just the wrapper passed in.
    void (*setup)(PassThroughTlsWrapper& ssl);
    std::string frame;
    const char* log;
};

TEST(FrameDecryptTest, Failures) {
    // Three bytes plus 29 of overhead give a 32-byte record, which is where the "33 bytes exceeds
    // the 32 bytes" in the log text comes from.
    const std::string record = PassThroughTlsWrapper::seal(kXor, "abc");
    const std::string encrypted = header(0, 0x0B, static_cast<unsigned int>(record.size())) + record;
    const DecryptFailure cases[] = {
        {"enqueue refused", [](PassThroughTlsWrapper& s) { s.refuseDecryptEnqueue = true; },
         encrypted, "Failed to enqueue into decryption pipeline!"},
        {"dequeue failed", [](PassThroughTlsWrapper& s) { s.failDecryptDequeue = true; }, encrypted,
         "Failed to dequeue from decryption pipeline!"},
        {"chunk larger than asked", [](PassThroughTlsWrapper& s) { s.overreportDecrypt = true; },
         encrypted, "Decrypted chunk of 33 bytes exceeds the 32 bytes asked for"},
        {"empty encrypted first fragment", [](PassThroughTlsWrapper&) {},
         fromHex("00 09 00 00 00 00 00 05"),
         "Somehow, the decrypted data is larger than the ciphertext!"},
    };
    for (const DecryptFailure& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        // A new wrapper per case, because the failure switches stay set once turned on.
        PassThroughTlsWrapper ssl{kXor};
        c.setup(ssl);
        auto frame = std::make_shared<Frame>();
        // Decryption errors return the same status as framing errors, so the log line is what
        // tells them apart.
        EXPECT_EQ(-251, ChannelManager::decodeFrame(frame, bufferOf(c.frame), &ssl));
        EXPECT_EQ(std::vector<std::string>{c.log}, log.lines());
    }
}

// The frame shares ownership of the buffer, which keeps the payload pointer valid after the
// caller's pointer is gone. The size is cut to 16 bits, so the payload must not exceed 65535
// bytes. A first fragment needs its total passed in explicitly.
Frame makeFrame(uint8_t channel, uint8_t flags, const std::shared_ptr<IoBuffer>& bytes,
                uint32_t total = 0) {
    Frame frame;
    frame.channel = channel;
    frame.flags = flags;
    frame.length = static_cast<uint16_t>(bytes->size());
    frame.totalLength = total;
    frame.payload = bytes->begin();
    frame.buffer = bytes;
    return frame;
}

struct EncodeCase {
    const char* name;
    uint8_t channel;
    uint8_t flags;
    const char* payload;
    uint32_t total;
    const char* wire;  // "" when the frame is dropped.
};

TEST(FrameEncodeTest, PlainFramesAndTheDropRule) {
    // No TLS wrapper: frames flagged encrypted are never written in the clear,
    // except the bare 00 FF / 0F FF replies.
    const EncodeCase cases[] = {
        {"plain unfragmented", 3, 0x03, "AA BB CC", 0, "03 03 00 03 AA BB CC"},
        {"plain first carries the total", 0, 0x01, "AA", 40000, "00 01 00 01 00 00 9C 40 AA"},
        {"plain continuation", 0, 0x00, "AA", 0, "00 00 00 01 AA"},
        {"plain last", 0, 0x02, "AA", 0, "00 02 00 01 AA"},
        {"plain channel-control", 3, 0x07, "00 08 08 00", 0, "03 07 00 04 00 08 08 00"},
        {"unexpected-message reply", 5, 0x0B, "00 FF", 0, "05 0B 00 02 00 FF"},
        {"internal-error reply", 5, 0x0B, "0F FF", 0, "05 0B 00 02 0F FF"},
        {"encrypted message", 5, 0x0B, "80 01 02", 0, ""},
        {"encrypted two bytes of another type", 5, 0x0B, "00 FE", 0, ""},
        {"encrypted 00 FF as a control frame", 5, 0x0F, "00 FF", 0, ""},
        {"encrypted 00 FF as a first fragment", 5, 0x09, "00 FF", 20000, ""},
    };
    for (const EncodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Frame frame = makeFrame(c.channel, c.flags, bufferOf(fromHex(c.payload)), c.total);
        IoBuffer out;
        const ChannelManager::EncodeResult result = ChannelManager::encodeFrame(frame, &out, nullptr);
        if (c.wire[0] == '\0') {
            // Dropping is a result of its own, distinct from kFailed, so a caller can tell the two
            // apart.
            EXPECT_EQ(ChannelManager::EncodeResult::kDropped, result);
            // The text names channel 5, so rows that expect a drop must use that channel.
            EXPECT_EQ(std::vector<std::string>{"Dropping encrypted frame on channel 5: no TLS wrapper "
                                               "installed"},
                      log.lines());
        } else {
            ASSERT_EQ(ChannelManager::EncodeResult::kEncoded, result);
            EXPECT_EQ(c.wire, toHex(out.begin(), out.size()));
            EXPECT_TRUE(log.lines().empty());
        }
    }
}

TEST(FrameEncodeTest, EncryptedFrameCarriesCiphertextLength) {
    PassThroughTlsWrapper ssl{kXor};
    std::shared_ptr<IoBuffer> bytes = bufferOf(std::string(300, 'x'));
    Frame frame = makeFrame(6, 0x09, bytes, 70000);  // Encrypted FRAG_FIRST.
    IoBuffer out;
    ASSERT_EQ(ChannelManager::EncodeResult::kEncoded, ChannelManager::encodeFrame(frame, &out, &ssl));
    // Eight header bytes, 300 of plaintext and 29 of record overhead. The ciphertext length 329 is
    // the 01 49 in the header, and the total 70000 is 00 01 11 70.
    ASSERT_EQ(8u + 300u + 29u, out.size());
    // Wire length counts ciphertext, the total keeps counting plaintext.
    EXPECT_EQ("06 09 01 49 00 01 11 70", toHex(out.begin(), 8));
    EXPECT_EQ(std::string(300, 'x'),
              PassThroughTlsWrapper::open(
                  kXor, std::string(reinterpret_cast<const char*>(out.begin()) + 8, 329)));
    // All ciphertext was taken out; a remainder would end up at the front of the next frame.
    EXPECT_EQ(0u, ssl.pendingCiphertext());
}

TEST(FrameEncodeTest, PlainFrameBypassesTheWrapper) {
    PassThroughTlsWrapper ssl{kXor};
    Frame frame = makeFrame(0, 0x03, bufferOf(fromHex("FF FF")));
    IoBuffer out;
    ASSERT_EQ(ChannelManager::EncodeResult::kEncoded, ChannelManager::encodeFrame(frame, &out, &ssl));
    EXPECT_EQ("00 03 00 02 FF FF", toHex(out.begin(), out.size()));
    // Compares more than the output: the wrapper must not have been called at all.
    EXPECT_EQ(0, ssl.encryptCalls());
}

struct EncryptFailure {
    const char* name;
    void (*setup)(PassThroughTlsWrapper& ssl);
    const char* log;  // "" for none.
    bool drained;     // No ciphertext of the failed frame is left in the wrapper.
};

TEST(FrameEncodeTest, EncryptionFailures) {
    // The limits come from the 16-bit length field: 65536 bytes is one too many, and an output of
    // 0 bytes is refused as well. When the dequeue itself fails, the ciphertext cannot be taken
    // out, so that row does not ask for an empty wrapper.
    const EncryptFailure cases[] = {
        {"enqueue failed", [](PassThroughTlsWrapper& s) { s.failEncryptEnqueue = true; }, "", true},
        {"dequeue failed", [](PassThroughTlsWrapper& s) { s.failEncryptDequeue = true; }, "",
         false},
        {"no output", [](PassThroughTlsWrapper& s) { s.encryptedSizeOverride = 0; },
         "TLS output of 0 bytes does not fit one frame", true},
        {"output longer than a frame",
         [](PassThroughTlsWrapper& s) { s.encryptedSizeOverride = 65536; },
         "TLS output of 65536 bytes does not fit one frame", true},
    };
    for (const EncryptFailure& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        PassThroughTlsWrapper ssl{kXor};
        c.setup(ssl);
        Frame frame = makeFrame(1, 0x0B, bufferOf("abc"));
        IoBuffer out;
        EXPECT_EQ(ChannelManager::EncodeResult::kFailed, ChannelManager::encodeFrame(frame, &out, &ssl));
        if (c.log[0] != '\0') {
            EXPECT_EQ(std::vector<std::string>{c.log}, log.lines());
        } else {
            EXPECT_TRUE(log.lines().empty());
        }
        // Nothing of an oversize output is left to leak into the next frame.
        if (c.drained) {
            EXPECT_EQ(0u, ssl.pendingCiphertext());
        }
    }
}

TEST(FrameEncodeTest, LargestCiphertextFits) {
    PassThroughTlsWrapper ssl{kXor};
    // The largest size the length field can express, one below the failing row of the previous
    // test.
    ssl.encryptedSizeOverride = 65535;
    Frame frame = makeFrame(1, 0x0B, bufferOf("abc"));
    IoBuffer out;
    ASSERT_EQ(ChannelManager::EncodeResult::kEncoded, ChannelManager::encodeFrame(frame, &out, &ssl));
    EXPECT_EQ(4u + 65535u, out.size());
    EXPECT_EQ("01 0B FF FF", toHex(out.begin(), 4));
}

struct FragmentCase {
    unsigned int length;
    // Kind 3 is a whole message in one frame, 1 the first fragment, 0 a middle one and 2 the last.
    std::vector<std::pair<uint8_t, unsigned int>> frames;  // Kind, length.
};

TEST(FragmentationTest, MessageSizes) {
    // A frame carries at most 16128 bytes. One byte more starts a second frame, while exactly
    // twice that gives two full frames and no empty third one. For 36000 the rest is 36000 - 2 *
    // 16128 = 3744.
    const FragmentCase cases[] = {
        {1, {{3, 1}}},
        {16128, {{3, 16128}}},
        {16129, {{1, 16128}, {2, 1}}},
        {32256, {{1, 16128}, {2, 16128}}},
        {36000, {{1, 16128}, {0, 16128}, {2, 3744}}},
    };
    for (const FragmentCase& c : cases) {
        SCOPED_TRACE(c.length);
        std::string message(c.length, '\0');
        // The pattern repeats every 251 bytes, which does not divide 16128. With a period of 256
        // the full fragments would be identical, and a swapped or repeated one would go unnoticed.
        for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>(i % 251);
        std::vector<std::shared_ptr<Frame>> frames =
            ChannelManager::messageToFrames(9, false, message.data(), c.length, false);
        ASSERT_EQ(c.frames.size(), frames.size());
        std::string joined;
        for (size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(9, frames[i]->channel);
            EXPECT_EQ(c.frames[i].first, frames[i]->flags);
            EXPECT_EQ(c.frames[i].second, frames[i]->length);
            // Just the first fragment announces the message length. An unfragmented frame leaves
            // it at 0, as its own length already says everything.
            EXPECT_EQ(c.frames[i].first == 1 ? c.length : 0u, frames[i]->totalLength);
            // One copy of the message, shared by all of its frames.
            EXPECT_EQ(frames[0]->buffer, frames[i]->buffer);
            joined += payloadOf(*frames[i]);
        }
        EXPECT_EQ(message, joined);
    }
}

TEST(FragmentationTest, FlagsAndEmptyMessage) {
    // A message of length 0 yields no frame at all, so nothing would be sent for it.
    EXPECT_TRUE(ChannelManager::messageToFrames(0, false, "", 0, true).empty());
    // 20000 bytes split into 16128 and 3872, which gives exactly a first and a last fragment.
    const std::string message(20000, 'm');
    std::vector<std::shared_ptr<Frame>> frames =
        ChannelManager::messageToFrames(2, true, message.data(), 20000, true);
    ASSERT_EQ(2u, frames.size());
    EXPECT_EQ(0x0D, frames[0]->flags);  // FIRST | control | encrypted
    EXPECT_EQ(0x0E, frames[1]->flags);  // LAST | control | encrypted
}

TEST(FragmentationTest, EncodedFramesDecodeBack) {
    // Fragments of a 36000-byte message survive encode -> decode, plain and encrypted.
    std::string message(36000, '\0');
    for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>(i * 13);
    for (bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted);
        // Two wrappers stand for the two ends of a connection. They live across the fragments of
        // one pass, so records are opened in the order in which they were sealed.
        PassThroughTlsWrapper sender{kXor};
        PassThroughTlsWrapper receiver{kXor};
        std::string joined;
        for (const std::shared_ptr<Frame>& frame :
             ChannelManager::messageToFrames(3, false, message.data(), 36000, encrypted)) {
            IoBuffer out;
            ASSERT_EQ(ChannelManager::EncodeResult::kEncoded,
                      ChannelManager::encodeFrame(*frame, &out, &sender));
            auto decoded = std::make_shared<Frame>();
            // The receiver's wrapper is passed in the plain round as well, where the missing
            // encrypted bit keeps it out of play.
            ASSERT_EQ(0, ChannelManager::decodeFrame(
                             decoded, bufferOf(std::string(reinterpret_cast<char*>(out.begin()), out.size())),
                             &receiver));
            EXPECT_EQ(frame->flags, decoded->flags);
            // Equal again after decoding, although the encrypted frames carried 29 more bytes on
            // the wire.
            EXPECT_EQ(frame->length, decoded->length);
            EXPECT_EQ(frame->totalLength, decoded->totalLength);
            joined += payloadOf(*decoded);
        }
        EXPECT_EQ(message, joined);
    }
}

}  // namespace

// A shared buffer carries its bytes in its own allocation; it is used, reset and freed like
// any other (the sanitizers catch a wrong free).
TEST(IoBufferTest, SharedBuffersHoldTheirBytes) {
    for (unsigned int size : {0u, 1u, 65536u + 3}) {
        SCOPED_TRACE(size);
        std::shared_ptr<IoBuffer> a = IoBuffer::shared(size);
        std::shared_ptr<IoBuffer> b = IoBuffer::shared(size);
        ASSERT_NE(nullptr, a->data);
        EXPECT_EQ(size, a->capacity);
        EXPECT_EQ(0u, a->start);
        EXPECT_EQ(size, a->end);
        if (size > 0) {
            memset(a->data, 0xA5, size);
            memset(b->data, 0x5A, size);
            EXPECT_EQ(0xA5, a->data[size - 1]);
            EXPECT_EQ(0x5A, b->data[0]);
        }
        b->reset(7);
        EXPECT_EQ(7u, b->capacity);
        EXPECT_EQ(7u, b->size());
        memset(b->data, 1, 7);
    }
}
