// Routing rows: what dispatch does with each kind of row and with messages it cannot route.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Hex.h"
#include "LogCapture.h"
#include "MessageRoutes.h"
#include "ProtoLogHandler.h"
#include "protos.pb.h"

namespace {

constexpr uint16_t kParsed = 0x8001;         // Row parsing a PingRequest.
constexpr uint16_t kParsedChannel = 0x8002;  // Row parsing a PingResponse, taking the channel.
constexpr uint16_t kRaw = 0x8003;            // Row taking the message as it came.
constexpr uint16_t kNoRow = 0x8004;

// Records each handler call; every handler returns `result`.
struct Probe {
    int ping(const vesk::PingRequest& request) {
        calls.push_back("ping " + std::to_string(request.timestamp()));
        return result;
    }
    int pong(uint8_t channel, const vesk::PingResponse& response) {
        calls.push_back("pong " + std::to_string(response.timestamp()) + " on " +
                        std::to_string(channel));
        return result;
    }
    int raw(uint8_t channel, const std::shared_ptr<IoBuffer>& message) {
        calls.push_back("raw " + toHex(message->begin(), message->size()) + " on " +
                        std::to_string(channel));
        return result;
    }

    int result = 0;                  // What every handler returns.
    std::vector<std::string> calls;  // One line per handler call.
};

constexpr int kPingRowLine = __LINE__ + 2;
const Route<Probe> kRoutes[] = {
    route<&Probe::ping>(kParsed),
    route<&Probe::pong>(kParsedChannel),
    rawRoute<&Probe::raw>(kRaw),
};
constexpr int kPongRowLine = kPingRowLine + 1;

std::shared_ptr<IoBuffer> bufferOf(const std::string& bytes) {
    auto buffer = std::make_shared<IoBuffer>(static_cast<unsigned int>(bytes.size()));
    if (!bytes.empty()) std::memcpy(buffer->data, bytes.data(), bytes.size());
    return buffer;
}

std::string parseLine(int line) {
    return "Failed to parse proto at " + std::string(__FILE__) + ":" + std::to_string(line);
}

TEST(MessageRoutesTest, DispatchTable) {
    struct Case {
        const char* name;
        uint16_t type;                   // Type handed to dispatch.
        const char* windowHex;           // The whole message, 2-byte type included; null: none.
        int handlerResult;               // What the handlers return.
        int status;                      // What dispatch returns.
        std::vector<std::string> calls;  // Handler calls.
        std::vector<std::string> log;    // Every log line.
    };
    const Case cases[] = {
        {"parsed row", kParsed, "80 01 08 05", 0, 0, {"ping 5"}, {}},
        {"handler result passed on", kParsed, "80 01 08 05", -7, -7, {"ping 5"}, {}},
        {"positive result passed on", kParsed, "80 01 08 05", 3, 3, {"ping 5"}, {}},
        {"channel reaches the handler", kParsedChannel, "80 02 08 09", 0, 0, {"pong 9 on 6"}, {}},
        {"raw row gets the whole window", kRaw, "80 03 FF", -2, -2, {"raw 80 03 FF on 6"}, {}},
        {"raw row with type only", kRaw, "80 03", 0, 0, {"raw 80 03 on 6"}, {}},
        {"unknown type", kNoRow, "80 04 08 05", 0, -253, {}, {}},
        {"body does not parse", kParsed, "80 01 FF", 0, -253, {}, {parseLine(kPingRowLine)}},
        {"no required field", kParsedChannel, "80 02", 0, -253, {}, {parseLine(kPongRowLine)}},
        {"one byte", kParsed, "80", 0, -251, {}, {}},
        {"empty", kRaw, "", 0, -251, {}, {}},
        {"no message", kRaw, nullptr, 0, -251, {}, {}},
    };
    // As the receiver runs: a message missing a required field must still log one line only.
    VeskUtil::InstallProtobufLogHandler();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Probe probe;
        probe.result = c.handlerResult;
        std::shared_ptr<IoBuffer> message = c.windowHex ? bufferOf(fromHex(c.windowHex)) : nullptr;
        EXPECT_EQ(c.status, dispatch(probe, kRoutes, 6, c.type, message));
        EXPECT_EQ(c.calls, probe.calls);
        EXPECT_EQ(c.log, log.lines());
    }
}

}  // namespace
