#pragma once

#include <cstdint>
#include <string>

#include "IoBuffer.h"
#include "SslWrapper.h"

namespace bench {

// The phone's side of a loopback session, just enough for the benchmarks: TCP, the version
// exchange, TLS in server role through SslWrapper (run-time certificates), the opening of
// one channel, then encrypted messages written as fast as the socket takes them. Runs on
// the calling thread; not thread-safe.
class BenchPhone {
public:
    BenchPhone() = default;
    ~BenchPhone();

    BenchPhone(const BenchPhone&) = delete;
    BenchPhone& operator=(const BenchPhone&) = delete;

    bool connect(uint16_t port);
    // Answers the version request, runs the handshake until AUTH_COMPLETE with status 0,
    // then opens `channel` for `service`. False with the reason in `error`.
    bool openSession(uint8_t service, uint8_t channel, std::string* error);
    // Encrypts `message` (type included) and writes all its frames.
    bool send(uint8_t channel, const std::string& message);
    void close();

    std::string tlsVersion;  // Negotiated, once the handshake is done.
    std::string cipher;      // Negotiated cipher suite.

private:
    // Reads one unfragmented frame; decrypts it when it is flagged so and TLS is up.
    bool readFrame(uint8_t* channel, uint8_t* flags, std::string* payload);
    bool writeFrame(uint8_t channel, uint8_t flags, const uint8_t* payload, size_t length);
    bool sendPlain(const uint8_t* message, size_t length);
    bool writeAll(const void* data, size_t length);
    bool readAll(void* data, size_t length);

    int mFd = -1;            // Owned connected socket.
    SslWrapper mTls;         // Server role.
    bool mTlsDone = false;   // Handshake complete on the phone's side.
    IoBuffer mOut;           // Encoded frames.
};

}  // namespace bench
