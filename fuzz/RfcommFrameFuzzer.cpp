// The wireless-setup receive path as pure functions of bytes: the input is split into read
// chunks (sizes taken from its first bytes) and fed to the frame reader, which must report the
// same frames as for the whole stream at once; every connect-status payload goes through the
// hand reader, whose status must match the generated parser's wherever both read it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ConnectStatusReader.h"
#include "SetupFrameReader.h"
#include "wifi_discovery.pb.h"

namespace {

using libmiravo::ConnectStatusResult;
using libmiravo::SetupFrameReader;

class Collector : public SetupFrameReader::IVisitor {
public:
    void onFrame(uint16_t type, const uint8_t* payload, size_t length) override {
        if (length + SetupFrameReader::kHeaderSize > SetupFrameReader::kBufferSize) abort();
        events.push_back(std::to_string(type) + ":" +
                         std::string(reinterpret_cast<const char*>(payload), length));
        if (type == wifi_discovery::MESSAGE_WIFI_CONNECT_STATUS_BT) checkStatus(payload, length);
    }
    void onOversized(uint16_t type, size_t length) override {
        if (length + SetupFrameReader::kHeaderSize <= SetupFrameReader::kBufferSize) abort();
        events.push_back("big " + std::to_string(type) + ":" + std::to_string(length));
    }
    std::vector<std::string> events;

private:
    static void checkStatus(const uint8_t* payload, size_t length) {
        ConnectStatusResult mine = libmiravo::readConnectStatus(payload, length);
        if (mine.error != ConnectStatusResult::kNone) return;
        wifi_discovery::WifiConnectStatus generated;
        if (!generated.ParseFromArray(payload, static_cast<int>(length))) return;
        // The generated field keeps only member values (an earlier one when the last is none);
        // ours is always the last value.
        // Without field 1 ours reads -1.
        if (!wifi_discovery::MessageStatus_IsValid(mine.status)) return;
        int expected = generated.has_connect_status() ? generated.connect_status() : -1;
        if (expected != mine.status) abort();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t seed = data[0];
    data += 1;
    size -= 1;

    Collector whole;
    SetupFrameReader wholeReader;
    wholeReader.feed(data, size, whole);

    Collector chunked;
    SetupFrameReader reader;
    size_t at = 0;
    unsigned step = seed;
    while (at < size) {
        step = step * 1103515245u + 12345u;
        size_t n = std::min<size_t>(size - at, 1 + (step >> 16) % 600);
        // Through the reader's own buffer, as the read loop does.
        while (n > 0) {
            size_t room = reader.writableSize();
            if (room == 0) abort();
            size_t take = std::min(n, room);
            for (size_t i = 0; i < take; ++i) reader.writableData()[i] = data[at + i];
            reader.commit(take, chunked);
            at += take;
            n -= take;
        }
    }
    if (whole.events != chunked.events) abort();
    // The whole input as one connect-status payload too.
    libmiravo::readConnectStatus(data, size);
    return 0;
}
