#pragma once

#include <cstdint>
#include <string>

namespace testphone {

// The phone's TCP connection: non-blocking socket, every wait bounded.
class PhoneSocket {
public:
    enum class ReadResult { Data, Timeout, Closed, Error };

    PhoneSocket() = default;
    ~PhoneSocket();
    PhoneSocket(const PhoneSocket&) = delete;
    PhoneSocket& operator=(const PhoneSocket&) = delete;

    bool connect(const std::string& host, uint16_t port, int timeoutMs, std::string* error);
    // Appends what arrives within `timeoutMs` (at most 64 KiB).
    ReadResult readSome(std::string* out, int timeoutMs, std::string* error);
    // Writes all bytes or fails after `timeoutMs` without progress.
    bool writeAll(const void* data, size_t length, int timeoutMs, std::string* error);
    bool writeAll(const std::string& bytes, int timeoutMs, std::string* error) {
        return writeAll(bytes.data(), bytes.size(), timeoutMs, error);
    }
    // Waits, without reading, until the head unit has closed its side.
    bool waitPeerClosed(int timeoutMs);
    void close();
    bool isOpen() const { return mFd >= 0; }

private:
    int mFd = -1;  // Owned socket; -1 when closed.
};

}  // namespace testphone
