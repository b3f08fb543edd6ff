/*
 * Plays the phone over one blocking loopback socket. connect() must succeed first, then
 * openSession(), and then send(), since each step uses state left by the one before. Incoming
 * bytes pass through readAll() and readFrame(), which hands the TLS wrapper to the decoder only
 * once mTlsDone is set. Handshake frames are built by hand in writeFrame(), while the channel open
 * request and later messages are cut and encoded by ChannelManager.
 */
#include "BenchPhone.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "ChannelManager.h"
#include "Frame.h"
#include "TestCerts.h"
#include "VeskLog.h"

namespace bench {

namespace {

// The low two bits are the fragment kind, where 3 means first and last at once; 0x0B is the same
// kind with the 0x08 bit added.
constexpr uint8_t kPlainUnfragmented = 0x03;
constexpr uint8_t kEncryptedUnfragmented = 0x0B;

std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (unsigned char c : bytes) {
        // The loop variable is unsigned, so bytes from 0x80 up still give an index of 0 to 15;
        // 0x8F becomes "8F ".
        s.push_back(digits[c >> 4]);
        s.push_back(digits[c & 15]);
        s.push_back(' ');
    }
    return s;
}

}  // namespace

BenchPhone::~BenchPhone() { close(); }

void BenchPhone::close() {
    if (mFd >= 0) ::close(mFd);
    // With -1 stored, the destructor after an explicit close() cannot close a descriptor number
    // that has been reused elsewhere.
    mFd = -1;
}

bool BenchPhone::connect(uint16_t port) {
    mFd = socket(AF_INET, SOCK_STREAM, 0);
    if (mFd < 0) return false;
    int one = 1;
    // Without this, Nagle's algorithm could hold a small write back until earlier data is
    // acknowledged, and the measured latency would include that wait.
    setsockopt(mFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(mFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
}

bool BenchPhone::writeAll(const void* data, size_t length) {
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return instead of a SIGPIPE that would end the process.
        const ssize_t n = ::send(mFd, p, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool BenchPhone::readAll(void* data, size_t length) {
    char* p = static_cast<char*>(data);
    while (length > 0) {
        const ssize_t n = ::recv(mFd, p, length, 0);
        if (n < 0 && errno == EINTR) continue;
        // Zero means the peer closed the stream; with bytes still owed, that is a failure just
        // like an error.
        if (n <= 0) return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool BenchPhone::readFrame(uint8_t* channel, uint8_t* flags, std::string* payload) {
    uint8_t header[4];
    if (!readAll(header, sizeof(header))) return false;
    // The length is big-endian and excludes the 4 header bytes: 0x01 0x02 announces 258 more.
    const unsigned int length = static_cast<unsigned int>(header[2] << 8 | header[3]);
    // Fragments are turned down before their payload is read, so the stream is left mid-frame and
    // the session cannot go on.
    if ((header[1] & FRAME_FLAG_FRAG_MASK) != kPlainUnfragmented) return false;
    auto bytes = std::make_shared<IoBuffer>(4 + length);
    memcpy(bytes->data, header, 4);
    if (!readAll(bytes->data + 4, length)) return false;
    auto frame = std::make_shared<Frame>();
    const bool encrypted = (header[1] & FRAME_FLAG_ENCRYPTED) != 0 && mTlsDone;
    if (ChannelManager::decodeFrame(frame, bytes, encrypted ? &mTls : nullptr) != 0) return false;
    *channel = frame->channel;
    *flags = frame->flags;
    payload->assign(reinterpret_cast<const char*>(frame->payload), frame->length);
    return true;
}

bool BenchPhone::writeFrame(uint8_t channel, uint8_t flags, const uint8_t* payload,
                            size_t length) {
    if (length > FRAME_MAX_WIRE_LENGTH) return false;
    std::vector<uint8_t> frame(4 + length);
    frame[0] = channel;
    frame[1] = flags;
    frame[2] = static_cast<uint8_t>(length >> 8);
    frame[3] = static_cast<uint8_t>(length);
    memcpy(frame.data() + 4, payload, length);
    return writeAll(frame.data(), frame.size());
}

bool BenchPhone::sendPlain(const uint8_t* message, size_t length) {
    return writeFrame(0, kPlainUnfragmented, message, length);
}

bool BenchPhone::send(uint8_t channel, const std::string& message) {
    for (const std::shared_ptr<Frame>& frame : ChannelManager::messageToFrames(
             channel, false, message.data(), static_cast<unsigned int>(message.size()), true)) {
        // Each frame is encoded into the reused mOut and written before the next one is encoded,
        // which keeps TLS records in sequence on the wire. A failure midway leaves the message
        // partly sent.
        if (ChannelManager::encodeFrame(*frame, &mOut, &mTls) !=
                ChannelManager::EncodeResult::kEncoded ||
            !writeAll(mOut.begin(), mOut.size())) {
            return false;
        }
    }
    return true;
}

bool BenchPhone::openSession(uint8_t service, uint8_t channel, std::string* error) {
    const TestCertSet& certs = testCerts();
    std::mutex lock;
    std::vector<std::string> lines;  // The phone's TLS log lines (negotiated suite).
    auto fail = [&](const std::string& why) {
        *error = why;
        return false;
    };
    uint8_t ch = 0, flags = 0;
    std::string payload;
    if (!readFrame(&ch, &flags, &payload)) return fail("no version request");
    // The explicit length 6 is needed because the literal contains zero bytes; without it the
    // string would end at the first one.
    if (ch != 0 || payload != std::string("\x00\x01\x00\x04\x00\x03", 6)) {
        return fail("unexpected first message " + hex(payload));
    }
    if (!mTls.initAsTestServer(certs.rootCertPem, certs.phone.certPem, certs.phone.keyPem)) {
        return fail("phone TLS set-up failed");
    }
    static const uint8_t kVersionResponse[] = {0x00, 0x02, 0x00, 0x04, 0x00, 0x03, 0x00, 0x00};
    if (!sendPlain(kVersionResponse, sizeof(kVersionResponse))) return fail("write failed");

    // Handshake messages have type 3 with TLS bytes behind the 2-byte type. The loop is left
    // successfully only by type 4, so finishing TLS on this side is not enough.
    for (;;) {
        if (!readFrame(&ch, &flags, &payload)) return fail("connection lost in the handshake");
        if (ch != 0 || payload.size() < 2) return fail("unexpected frame " + hex(payload));
        const uint16_t type = static_cast<uint16_t>(static_cast<uint8_t>(payload[0]) << 8 |
                                                    static_cast<uint8_t>(payload[1]));
        if (type == 4) {  // AUTH_COMPLETE
            if (payload != std::string("\x00\x04\x08\x00", 4)) {
                return fail("authentication failed: " + hex(payload));
            }
            break;
        }
        if (type != 3) return fail("unexpected message " + hex(payload));
        if (mTlsDone) continue;
        IoBuffer out;
        // The lambda refers to locals of this function, so the sink must be replaced before they
        // go out of scope, which happens right after the handshake step.
        VeskUtil::SetLogSink([&](const std::string& line) {
            std::lock_guard<std::mutex> hold(lock);
            lines.push_back(line);
        });
        const int result = mTls.handshake(payload.data() + 2,
                                          static_cast<unsigned int>(payload.size() - 2), &out);
        VeskUtil::SetLogSink([](const std::string&) {});
        // A negative result with output is not a failure: the step needs more from the peer, and
        // its answer still has to be sent.
        if (result == 0 || (result < 0 && out.size() == 0)) return fail("phone handshake failed");
        if (result == 1) mTlsDone = true;
        // The output begins with the 2-byte message type, so two bytes or fewer mean there is no
        // TLS data to send.
        if (out.size() <= 2) continue;
        // 0x0304 is TLS 1.3, where the server finishes last and has only post-handshake records
        // left. In TLS 1.2 the final output is still part of the handshake and goes out plain with
        // its type.
        if (result == 1 && mTls.getProtocolVersion() == 0x0304) {
            // TLS 1.3 session tickets follow the handshake: TLS records on an encrypted frame.
            if (!writeFrame(0, kEncryptedUnfragmented, out.begin() + 2, out.size() - 2)) {
                return fail("write failed");
            }
        } else if (!sendPlain(out.begin(), out.size())) {
            return fail("write failed");
        }
    }
    for (const std::string& line : lines) {
        // For "SSL version=TLSv1.3 Cipher name=X", c is 19: the version is the 7 characters from
        // 12, and the cipher starts at 32, past the 13-character label.
        const size_t v = line.find("SSL version="), c = line.find(" Cipher name=");
        if (v == 0 && c != std::string::npos) {
            tlsVersion = line.substr(12, c - 12);
            cipher = line.substr(c + 13);
        }
    }

    // Channel open request for `service`, answered on the same channel.
    std::string open("\x00\x07\x08\x00\x10", 5);
    // The service is the value of a protobuf varint field, so one byte is enough for numbers up to
    // 127.
    open.push_back(static_cast<char>(service));
    for (const std::shared_ptr<Frame>& frame : ChannelManager::messageToFrames(
             channel, true, open.data(), static_cast<unsigned int>(open.size()), true)) {
        if (ChannelManager::encodeFrame(*frame, &mOut, &mTls) !=
                ChannelManager::EncodeResult::kEncoded ||
            !writeAll(mOut.begin(), mOut.size())) {
            return fail("write failed");
        }
    }
    if (!readFrame(&ch, &flags, &payload)) return fail("no channel open response");
    if (ch != channel || (flags & FRAME_FLAG_CONTROL) == 0 ||
        payload != std::string("\x00\x08\x08\x00", 4)) {
        return fail("channel open refused: " + hex(payload));
    }
    return true;
}

}  // namespace bench
