#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "BtCommEndpoint.h"
#include "ConnectStatusReader.h"
#include "Hex.h"
#include "LogCapture.h"
#include "ManualTimerDriver.h"
#include "RfcommConnection.h"
#include "RfcommFrames.h"
#include "ScriptedRfcommTransport.h"
#include "SetupFrameReader.h"
#include "SocketRfcommTransport.h"
#include "wifi_discovery.pb.h"

namespace {

using namespace libmiravo;
using namespace std::chrono_literals;

// The id under which the timer driver knows the resend timer, for both isRunning() and fire().
constexpr unsigned int kTimer = RfcommConnection::kResendTimerId;

// Builds a wire frame: payload length, then type, both two bytes with the high byte first. The
// length leaves out the four header bytes, so a 7-byte payload of type 7 starts 00 07 00 07 and
// makes 11 bytes. Payloads must stay below 65536 bytes or the length is cut.
std::string frame(uint16_t type, const std::string& payload) {
    std::string out;
    out.push_back(static_cast<char>(payload.size() >> 8));
    out.push_back(static_cast<char>(payload.size()));
    out.push_back(static_cast<char>(type >> 8));
    out.push_back(static_cast<char>(type));
    return out + payload;
}

// Reads the type back from bytes 2 and 3. The casts to uint8_t keep bytes from 0x80 up from being
// sign-extended into the high half. Anything shorter than a header gives 0, which no test expects
// as a type.
uint16_t frameType(const std::string& bytes) {
    return bytes.size() < 4 ? 0
                            : static_cast<uint16_t>((static_cast<uint8_t>(bytes[2]) << 8) |
                                                    static_cast<uint8_t>(bytes[3]));
}

// One endpoint on a scripted stream, with hand-fired timers, output captured.
class RfcommTest : public ::testing::Test {
protected:
    // The endpoint gets raw pointers and a handler that captures this, so the fixture has to
    // outlive its reader thread.
    RfcommTest() {
        endpoint.setTransport(&transport);
        endpoint.setWlanInfo(6730, "192.168.50.1", "aa:bb:cc:dd:ee:ff", "CarWifi", "pw-secret");
        endpoint.setStopRequestHandler([this] { ++stopRequests; });
    }
    // Stops the endpoint while every member is still alive, since a test may end, or fail, with
    // the reader running.
    ~RfcommTest() override { endpoint.stop(); }

    // Starts and waits for the reader's first version request.
    void startSetup() {
        // After this, writes()[0] is the first version request and the tests count replies from
        // index 1. A failed ASSERT here leaves only this helper, not the test that called it.
        ASSERT_TRUE(endpoint.start());
        ASSERT_TRUE(transport.waitForWrites(1));
        ASSERT_TRUE(transport.waitUntilDrained());
    }
    // Types of the frames written after the first `skip`.
    std::vector<uint16_t> typesAfter(size_t skip) const {
        // Works on one copy of the recorded writes, so size and contents agree even if the reader
        // thread writes meanwhile.
        std::vector<uint16_t> types;
        std::vector<std::string> writes = transport.writes();
        for (size_t i = skip; i < writes.size(); ++i) types.push_back(frameType(writes[i]));
        return types;
    }
    // Waiting for the drain lets a test check replies and log lines right after the call, without
    // sleeping.
    void deliver(const std::string& bytes) {
        transport.pushBytes(bytes);
        ASSERT_TRUE(transport.waitUntilDrained());
    }

    LogCapture log;
    ManualTimerDriver timers;
    ScriptedRfcommTransport transport;
    // Atomic because the handler can run on another thread than the test that reads the count.
    std::atomic<int> stopRequests{0};
    BtCommEndpoint endpoint;  // Last: stopped before the rest goes.
};

TEST_F(RfcommTest, FirstFrameIsTheVersionRequestAndStartsTheResendTimer) {
    EXPECT_FALSE(timers.isRunning(kTimer));
    startSetup();
    std::vector<std::string> writes = transport.writes();
    ASSERT_EQ(1u, writes.size());
    // 4 header bytes and a payload of 0x70 = 112.
    EXPECT_EQ(116u, writes[0].size());
    // A find() result of 0 means the frame starts with these bytes: length 112, type 4, then
    // fields 1 to 4 as 4, 3, 0 and 36. 2A 66 opens field 5 with 102 bytes; 10 bytes before it and
    // these 102 make the 112.
    EXPECT_EQ(0u, toHex(writes[0]).find("00 70 00 04 08 04 10 03 18 00 20 24 2A 66"));
    EXPECT_EQ(1, transport.opens());
    EXPECT_TRUE(timers.isRunning(kTimer));
    EXPECT_EQ(1u, log.count("sendVersionRequestMessage"));

    // Fired by hand: one more version request, with its line.
    EXPECT_EQ(1, timers.fire(kTimer));
    ASSERT_TRUE(transport.waitForWrites(2));
    // The resent request has to match the first byte for byte.
    EXPECT_EQ(writes[0], transport.writes()[1]);
    EXPECT_EQ(1u, log.count("rfcomm connection restart communication timer timeout"));
}

// A successful version response (type 5) must produce one start request (type 1) carrying the
// address and port from setWlanInfo().
TEST_F(RfcommTest, VersionResponseIsAnsweredWithTheStartRequest) {
    startSetup();
    // major 4, minor 3, serial "SN\n1", status 0, channel type 2.
    wifi_discovery::WifiVersionResponse response;
    response.set_major_version(4);
    response.set_minor_version(3);
    response.set_device_serial("SN\n1");
    response.set_version_status(wifi_discovery::STATUS_SUCCESS);
    response.set_selected_wifi_channel_type(wifi_discovery::CHANNELS_DUAL_BAND);
    deliver(frame(5, response.SerializeAsString()));
    ASSERT_EQ(2u, transport.writes().size());
    // Length 0x13 = 19, type 1. 0A 0C holds the 12-character address, 10 CA 34 the port (0x4A +
    // 0x34 * 128 = 74 + 6656 = 6730), and 18 01 sets field 3 to 1.
    EXPECT_EQ("00 13 00 01 0A 0C 31 39 32 2E 31 36 38 2E 35 30 2E 31 10 CA 34 18 01",
              toHex(transport.writes()[1]));
    // The whole trace list is compared, so any extra trace fails too. The newline in the serial
    // must appear escaped as \x0a, which keeps the trace on one line.
    EXPECT_EQ((std::vector<std::string>{"------------------MESSAGE_WIFI_VERSION_RESPONSE_BT",
                                        "majorVer:4 minorVer3 deviceSerial:SN\\x0a1 status:0 "
                                        "channel:2"}),
              log.traces());
    EXPECT_EQ(1u, log.count("sendStartRequestMessage, ip[192.168.50.1], port[6730]"));
}

TEST_F(RfcommTest, VersionResponseVariants) {
    startSetup();
    log.clear();
    deliver(frame(5, ""));  // No fields: (0, 0, "", -1, -1), answered.
    EXPECT_EQ(1u, log.traceCount("majorVer:0 minorVer0 deviceSerial: status:-1 channel:-1"));
    // The count of 2 includes the trace of the empty response above, as the log is not cleared in
    // between.
    deliver(frame(5, fromHex("20 07")));  // Status 7 is no member: read as absent.
    EXPECT_EQ(2u, log.traceCount("status:-1"));
    // A negative enum value is sign-extended to 64 bits on the wire, hence ten varint bytes for
    // -8.
    deliver(frame(5, fromHex("20 F8 FF FF FF FF FF FF FF FF 01")));  // -8: nothing sent.
    EXPECT_EQ(1u, log.count("wifi version response status -8, STATUS_NO_SUPPORTED_WIFI_CHANNELS"));
    // Field 1 announces 5 bytes but only one follows.
    deliver(frame(5, fromHex("0A 05 41")));  // Does not parse.
    EXPECT_EQ(1u, log.count("Failed to parse proto at src/Rfcomm/RfcommConnection:"));
    EXPECT_EQ(1u, log.traceCount("handleVersionResponse: parse proto error!"));
    // The two start requests answer the empty response and the one with status 7; the -8 and the
    // unparsable payload add none.
    EXPECT_EQ((std::vector<uint16_t>{1, 1}), typesAfter(1));
}

TEST_F(RfcommTest, InfoRequestsAreAnsweredOncePerFrame) {
    startSetup();
    // A header alone is a complete frame: length 0, type 2.
    deliver(fromHex("00 00 00 02"));
    ASSERT_EQ(2u, transport.writes().size());
    wifi_discovery::WifiInfoResponse info;
    std::string sent = transport.writes()[1];
    EXPECT_EQ(3, frameType(sent));
    ASSERT_TRUE(info.ParseFromString(sent.substr(4)));
    EXPECT_EQ("CarWifi", info.ssid());
    EXPECT_EQ("pw-secret", info.password());
    EXPECT_EQ("aa:bb:cc:dd:ee:ff", info.bssid());
    // Mode and access point type are not part of setWlanInfo(), so they stay unset in the message
    // while the log line prints mode 0.
    EXPECT_FALSE(info.has_wifi_security_mode());
    EXPECT_FALSE(info.has_access_point_type());

    deliver(fromHex("00 00 00 02 00 00 00 02"));  // Two frames in one read.
    EXPECT_EQ((std::vector<uint16_t>{3, 3, 3}), typesAfter(1));
    EXPECT_EQ(3u, log.traceCount("------------------MESSAGE_WIFI_REQUEST_INFO_BT"));
    EXPECT_EQ(3u,
              log.count("send wifi info msg, ssid[CarWifi], bssid[aa:bb:cc:dd:ee:ff], mode[0]"));
}

TEST_F(RfcommTest, FrameReassembledAcrossThreeReads) {
    startSetup();
    std::string start = frame(7, fromHex("0A 03 31 2E 32 10 05"));  // ip "1.2", port 5.
    deliver(start.substr(0, 1));
    deliver(start.substr(1, 3));
    // The text ends in its own newline: on standard output an empty line follows.
    EXPECT_EQ((std::vector<std::string>{"rfcom read header ret = 1, wait for more data\n"}),
              log.traces());
    EXPECT_EQ(1u, log.count("rfcom, buf len[4] < msg len[11], wait for more data"));
    deliver(start.substr(4));
    EXPECT_EQ(1u, log.traceCount("ip:1.2 port:5"));
    // The reader always offered the free part of its buffer.
    std::vector<int> capacities = transport.capacities();
    EXPECT_EQ((std::vector<int>{4096, 4095, 4092, 4096}), capacities);
}

TEST_F(RfcommTest, UnhandledTypesAreDroppedSilently) {
    startSetup();
    // Setup logs its own version request, which would spoil the checks for an empty log.
    log.clear();
    // Types 1, 3 and 4 are the ones the endpoint itself sends; coming from the phone they get no
    // answer and no log line.
    for (uint16_t type : {1, 3, 4, 8, 9, 10, 11, 0x8001}) deliver(frame(type, "x"));
    EXPECT_EQ(1u, transport.writes().size());
    EXPECT_TRUE(log.traces().empty());
    EXPECT_TRUE(log.lines().empty());
}

// One payload of a type 6 frame and its outcome. The status is compared only when ok is true.
struct StatusCase {
    const char* name;
    const char* payloadHex;
    bool ok;
    int status;
    const char* line;  // A log line the case must show, or null.
    const char* raw;   // The "Raw data: " line, or null for none.
};

TEST_F(RfcommTest, ConnectStatusTable) {
    const StatusCase cases[] = {
        {"success", "08 00", true, 0, nullptr, nullptr},
        {"ten-byte -3", "08 FD FF FF FF FF FF FF FF FF 01", true, -3, nullptr, nullptr},
        {"hint only", "12 03 61 62 63", true, -1, nullptr, nullptr},
        {"later field wins", "08 01 08 00", true, 0, nullptr, nullptr},
        {"non-member taken as it is", "08 E7 07", true, 999, nullptr, nullptr},
        {"other fields skipped", "18 96 01 22 02 00 00 08 05", true, 5, nullptr, nullptr},
        {"tag without value", "08", false, 0, nullptr, "08 "},
        {"field 1 wire type 2", "0A 01 00", false, 0, "Invalid wire type for connect_status: 2",
         "0a 01 00 "},
        {"eleven-byte status", "08 FF FF FF FF FF FF FF FF FF FF 01", false, 0,
         "Varint overflow while parsing connect_status", "08 ff "},
        {"field 2 wire type 0", "10 00", false, 0, "Unknown wire type for error_message_hint: 0",
         "10 00 "},
        {"hint length overlong", "12 80 80 80 80 80 01", false, 0, "String length varint overflow",
         "12 80 "},
        {"hint length 2^32-1", "12 FF FF FF FF 0F 61", false, 0,
         "String data exceeds buffer length", "12 ff "},
        {"hint past the end", "12 04 61 62 63", false, 0, "String data exceeds buffer length",
         "12 04 "},
        {"field 3 wire type 5", "1D 00 00 00 00", false, 0, "Unknown field number: 3, wire type: 5",
         "1d 00 "},
        {"skipped length past the end", "22 05 00", false, 0, nullptr, "22 05 00 "},
        {"tag of six bytes", "80 80 80 80 80 01", false, 0, nullptr, "80 80 "},
        {"empty", "", false, 0, nullptr, nullptr},
    };
    startSetup();
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(timers.isRunning(kTimer));
        log.clear();
        int stopsBefore = stopRequests.load();
        std::string payload = fromHex(c.payloadHex);
        deliver(frame(6, payload));
        std::string len = "len=" + std::to_string(payload.size());
        std::vector<std::string> lines = log.lines();
        // Standard output's text ends in its own newline (an empty line follows), the log's not.
        std::string outcome =
            c.ok ? "WifiConnectStatus parsed successfully, status: " + std::to_string(c.status)
                 : "Failed to parse WifiConnectStatus, " + len;
        EXPECT_EQ(1, std::count(lines.begin(), lines.end(), outcome));
        EXPECT_EQ((std::vector<std::string>{"------------------MESSAGE_WIFI_CONNECT_STATUS_BT",
                                            outcome + "\n"}),
                  log.traces());
        if (c.ok) {
            EXPECT_EQ(1u, log.count("wifi connect status: " + std::to_string(c.status)));
            EXPECT_EQ(c.status != 0 ? 4u : 0u,
                      log.count("-----------------------------wifi not connect, stop mv"));
            EXPECT_EQ(c.status != 0 ? 1 : 0, stopRequests.load() - stopsBefore);
            EXPECT_FALSE(timers.isRunning(kTimer));
        } else {
            EXPECT_EQ(0u, log.count("wifi connect status"));
            EXPECT_EQ(0, stopRequests.load() - stopsBefore);
            EXPECT_TRUE(timers.isRunning(kTimer));
        }
        if (c.line != nullptr) {
            EXPECT_EQ(1u, log.count(c.line));
        }
        if (c.raw != nullptr) {
            EXPECT_EQ(1u, log.count(std::string("Raw data: ") + c.raw));
        } else {
            EXPECT_EQ(0u, log.count("Raw data: "));
        }
        // Re-arm the resend timer for the next case, as a new run would.
        endpoint.stop();
        ASSERT_TRUE(endpoint.start());
        ASSERT_TRUE(transport.waitUntilDrained());
    }
}

TEST_F(RfcommTest, RawDataLineOnlyForShortPayloads) {
    startSetup();
    // 0x1d is 3 * 8 + 5, the tag of field 3 with wire type 5.
    std::string forty(40, '\x1d');  // Field 3, wire type 5: fails at once.
    deliver(frame(6, forty));
    std::string shown;
    for (int i = 0; i < 32; ++i) shown += "1d ";
    EXPECT_EQ(1u, log.count("Raw data: " + shown));
    // The dump stops after 32 of the 40 bytes, so a 33rd must not be found.
    EXPECT_EQ(0u, log.count("Raw data: " + shown + "1d"));
    log.clear();
    // At 65 bytes the payload is too long for any dump; only its length is logged.
    deliver(frame(6, std::string(65, '\x1d')));
    EXPECT_EQ(1u, log.count("Failed to parse WifiConnectStatus, len=65"));
    EXPECT_EQ(0u, log.count("Raw data: "));
}

TEST_F(RfcommTest, OversizedFrameIsSkippedExactlyAndFramingResumes) {
    startSetup();
    // 5004 bytes with the header, split into reads of 3000, 1500 and 504, the last followed by a
    // small info request.
    std::string big = frame(2, std::string(5000, '\x00'));  // Would be an info request.
    deliver(big.substr(0, 3000));
    deliver(big.substr(3000, 1500));
    deliver(big.substr(4500) + fromHex("00 00 00 02"));
    EXPECT_EQ(1u, log.count("exceeds the 4096-byte buffer, skipped"));
    // One info response, for the small request. Answering the big frame would add a second, and a
    // skip wrong by even one byte would misread the next header.
    EXPECT_EQ((std::vector<uint16_t>{3}), typesAfter(1));
    // The skipped bytes must leave the buffer as they arrive; a full buffer would make the reader
    // ask for 0 bytes.
    for (int capacity : transport.capacities()) EXPECT_GT(capacity, 0);
}

TEST_F(RfcommTest, ReadFailureEndsTheReaderUntilTheNextStart) {
    startSetup();
    transport.pushResult(-5);
    // The reader ends on its own thread, so the checks below have to wait for its last line.
    ASSERT_TRUE(log.waitFor("rfcom connection runloop end\n"));
    EXPECT_EQ(1u, log.count("rfcomm read header failed, ret = -5"));
    EXPECT_FALSE(timers.isRunning(kTimer));
    // Firing a stopped timer runs nothing and returns 0.
    EXPECT_EQ(0, timers.fire(kTimer));
    // The next start sends one from the caller and starts a new reader, which sends its own.
    ASSERT_TRUE(endpoint.start());
    ASSERT_TRUE(transport.waitForWrites(3));
    ASSERT_TRUE(transport.waitUntilDrained());
    EXPECT_EQ((std::vector<uint16_t>{4, 4}), typesAfter(1));
    EXPECT_TRUE(timers.isRunning(kTimer));
    deliver(fromHex("00 00 00 02"));
    EXPECT_EQ((std::vector<uint16_t>{4, 4, 3}), typesAfter(1));
}

TEST_F(RfcommTest, AReadLargerThanAskedIsAStreamFailure) {
    startSetup();
    // The read claims 5000 bytes where 4096 were offered. Taking that count at its word would run
    // past the buffer, so it ends the reader as an error does.
    transport.pushResult(5000);
    ASSERT_TRUE(log.waitFor("rfcom connection runloop end\n"));
    EXPECT_EQ(1u, log.count("rfcomm read returned 5000 for 4096 bytes, stream failed"));
}

TEST_F(RfcommTest, StartWhileRunningSendsAtOnceAndStartsNoSecondReader) {
    startSetup();
    ASSERT_TRUE(endpoint.start());
    ASSERT_TRUE(transport.waitForWrites(2));
    // The second start opens the transport again although the reader keeps running; the single end
    // line below shows there was one reader.
    EXPECT_EQ(2, transport.opens());
    endpoint.stop();
    EXPECT_EQ(1u, log.count("rfcom connection runloop end\n"));
    EXPECT_EQ(2, transport.closes());  // By the stop and again by the connection's end.
    endpoint.stop();                   // Not started: nothing more.
    EXPECT_EQ(2, transport.closes());
}

TEST(RfcommNoTransportTest, NothingIsOpenedWrittenOrRead) {
    ManualTimerDriver timers;
    LogCapture log;
    BtCommEndpoint endpoint;
    endpoint.stop();
    ASSERT_TRUE(endpoint.start());
    ASSERT_TRUE(endpoint.start());  // Would send from the caller if the reader ran.
    endpoint.stop();
    EXPECT_EQ(0u, log.count("sendVersionRequestMessage"));
    RfcommConnection connection(nullptr, nullptr, wifi_discovery::WifiVersionRequest());
    EXPECT_FALSE(connection.sendVersionRequestMessage());
}

TEST(RfcommFramesTest, VersionRequestCarriesTheConfiguredChannelAndIdentity) {
    MiravoSettings settings;
    settings.mChannel = 6;
    // The two checks below prove that this name stays out of the message.
    settings.mHuName = "not sent";
    wifi_discovery::WifiVersionRequest request = makeVersionRequest(settings);
    ASSERT_EQ(1, request.supported_channels_size());
    EXPECT_EQ(6, request.supported_channels(0));
    EXPECT_EQ(wifi_discovery::CHANNELS_5GHZ_ONLY, request.supported_wifi_channel_type());
    EXPECT_EQ("V1.0.0", request.headunit_info().hu_sw_version());
    EXPECT_FALSE(request.has_wifi_projection_protocol_info());
    EXPECT_EQ(std::string::npos, request.SerializeAsString().find("not sent"));

    IoBuffer buffer;
    wifi_discovery::WifiInfoRequest empty;
    // An empty message serializes to nothing, which leaves the bare header.
    ASSERT_TRUE(marshallProto(2, &empty, &buffer));
    EXPECT_EQ("00 00 00 02", toHex(buffer.begin(), buffer.size()));
    LogCapture log;
    // The length field holds at most 65535, so marshallProto() must refuse rather than send a
    // truncated length.
    settings.mCarId = std::string(65600, 'x');  // Too long for the length field.
    wifi_discovery::WifiVersionRequest huge = makeVersionRequest(settings);
    EXPECT_FALSE(marshallProto(4, &huge, &buffer));
    EXPECT_EQ(1u, log.count("exceeds 65535, not sent"));
}

// Records what the frame reader reports.
class FrameLog : public SetupFrameReader::IVisitor {
public:
    // Keeps each event as text, such as "5:abc", so that two runs compare with a single vector
    // comparison. The payload is copied because the events are read after the call.
    void onFrame(uint16_t type, const uint8_t* payload, size_t length) override {
        events.push_back(std::to_string(type) + ":" +
                         std::string(reinterpret_cast<const char*>(payload), length));
    }
    void onOversized(uint16_t type, size_t length) override {
        events.push_back("big " + std::to_string(type) + ":" + std::to_string(length));
    }
    std::vector<std::string> events;
};

TEST(SetupFrameReaderTest, AnyChunkingGivesTheSameFrames) {
    // The sizes sit around the 4096-byte limit, which includes the header: 4092 + 4 just fits,
    // 4093 + 4 is one too many. 70000 % 65536 is 4464, also oversized. Small frames follow both
    // oversized ones to show that framing resumes.
    std::string stream = frame(5, "abc") + frame(2, "") + frame(9, std::string(4092, 'f')) +
                         frame(6, std::string(4093, 'g')) + frame(7, "z") +
                         frame(1, std::string(70000 % 65536, 'h')) + frame(3, "end");
    FrameLog whole;
    SetupFrameReader reader;
    // The stream ends exactly on a frame boundary, so the reader reports that it waits for a new
    // frame.
    EXPECT_EQ(SetupFrameReader::Wait::kFrame,
              reader.feed(reinterpret_cast<const uint8_t*>(stream.data()), stream.size(), whole));
    ASSERT_EQ(7u, whole.events.size());
    EXPECT_EQ("big 6:4093", whole.events[3]);
    EXPECT_EQ("7:z", whole.events[4]);
    EXPECT_EQ("3:end", whole.events[6]);
    // A fixed seed repeats the same chunk sizes on each run, so a failing round can be reproduced.
    std::mt19937 random(15);
    for (int round = 0; round < 50; ++round) {
        FrameLog chunked;
        SetupFrameReader again;
        size_t at = 0;
        while (at < stream.size()) {
            // Chunks of 1 to 5000 bytes can cut a header in two or span several frames. At least
            // one byte is taken, so the loop ends.
            size_t n = std::min<size_t>(stream.size() - at, 1 + random() % 5000);
            again.feed(reinterpret_cast<const uint8_t*>(stream.data()) + at, n, chunked);
            at += n;
        }
        ASSERT_EQ(whole.events, chunked.events) << "round " << round;
    }
}

TEST(ConnectStatusReaderTest, ArithmeticStaysInBoundsAtTheLimits) {
    // A length of 2^35-1 in five bytes would overflow 32-bit arithmetic.
    std::string overlong = fromHex("12 FF FF FF FF 7F");
    ConnectStatusResult r =
        readConnectStatus(reinterpret_cast<const uint8_t*>(overlong.data()), overlong.size());
    EXPECT_EQ(ConnectStatusResult::kHintTooLong, r.error);
    // Field 4 with a length of 2^32-1. Added to the position in 32 bits it would wrap around and
    // seem to fit.
    std::string skip = fromHex("22 FF FF FF FF 0F");
    r = readConnectStatus(reinterpret_cast<const uint8_t*>(skip.data()), skip.size());
    EXPECT_EQ(ConnectStatusResult::kBadSkip, r.error);
    // The largest field number is skipped with its value 00, and 08 02 after it must still be read
    // as status 2.
    std::string bigField = fromHex("F8 FF FF FF 0F 00 08 02");  // Tag of field 2^29-1.
    r = readConnectStatus(reinterpret_cast<const uint8_t*>(bigField.data()), bigField.size());
    EXPECT_EQ(ConnectStatusResult::kNone, r.error);
    EXPECT_EQ(2, r.status);
}

// The phone's side of a socketpair: answers version requests, sends info requests, checks that
// every frame arrives whole.
class PhoneSide : private SetupFrameReader::IVisitor {
public:
    explicit PhoneSide(int fd) : mFd(fd) {}

    void run(int infoRequests) {
        std::string info = frame(2, "");
        // All info requests go out before the first receive, so they overlap with the version
        // exchange. MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE
        // that would end the process.
        for (int i = 0; i < infoRequests; ++i) send(mFd, info.data(), info.size(), MSG_NOSIGNAL);
        uint8_t buffer[1024];
        while (!mQuit) {
            // Without blocking, the loop gets back to mQuit at least after each short sleep; a
            // blocking receive could wait forever once the endpoint is silent.
            ssize_t n = recv(mFd, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (n > 0) {
                // Held across feed(), so onFrame() changes the counts under the lock that
                // waitFor() uses.
                std::lock_guard<std::mutex> hold(mLock);
                mReader.feed(buffer, static_cast<size_t>(n), *this);
                mChanged.notify_all();
            } else {
                std::this_thread::sleep_for(1ms);
            }
        }
    }
    void quit() { mQuit = true; }
    // Until every version request sent has arrived and been answered by a start request.
    bool waitFor(int infoResponses, int versionRequests) {
        std::unique_lock<std::mutex> hold(mLock);
        // Equal counts mean no version request is still waiting for its start request. The limit
        // of 60 s turns a lost frame into a failed test instead of a hang.
        return mChanged.wait_for(hold, 60s, [&] {
            return mInfoResponses >= infoResponses && mVersionRequests >= versionRequests &&
                   mStartRequests == mVersionRequests;
        });
    }

    // The test reads the counts directly only after joining the phone's thread.
    int mVersionRequests = 0;
    int mStartRequests = 0;
    int mInfoResponses = 0;
    int mBroken = 0;

private:
    void onFrame(uint16_t type, const uint8_t* payload, size_t length) override {
        std::string body(reinterpret_cast<const char*>(payload), length);
        if (type == 4) {
            wifi_discovery::WifiVersionRequest request;
            // Beyond parsing, a known text is compared, since bytes mixed in from another frame
            // could still parse.
            if (!request.ParseFromString(body) || request.major_version() != 4 ||
                request.headunit_info().car_model() != "Zenq-Link") {
                ++mBroken;
                return;
            }
            ++mVersionRequests;
            wifi_discovery::WifiVersionResponse response;
            response.set_version_status(wifi_discovery::STATUS_SUCCESS);
            std::string reply = frame(5, response.SerializeAsString());
            // This reply makes the endpoint send a start request, so its reader thread writes
            // while other threads send version requests.
            send(mFd, reply.data(), reply.size(), MSG_NOSIGNAL);
        } else if (type == 1) {
            wifi_discovery::WifiStartRequest request;
            if (!request.ParseFromString(body) || request.ip_address() != "192.168.50.1") {
                ++mBroken;
                return;
            }
            ++mStartRequests;
        } else if (type == 3) {
            wifi_discovery::WifiInfoResponse response;
            if (!response.ParseFromString(body) || response.ssid() != "CarWifi") {
                ++mBroken;
                return;
            }
            ++mInfoResponses;
        } else {
            // An unexpected type points to lost framing, as does an oversized length below.
            ++mBroken;
        }
    }
    void onOversized(uint16_t, size_t) override { ++mBroken; }

    // Not closed here; the test closes both ends.
    const int mFd;
    std::atomic<bool> mQuit{false};
    std::mutex mLock;  // Guards the reader and the counts while the phone runs.
    std::condition_variable mChanged;
    SetupFrameReader mReader;
};

TEST(RfcommSocketTest, ConcurrentStartsResendsAndRepliesKeepEveryFrameWhole) {
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    ManualTimerDriver timers;
    LogCapture log;
    SocketRfcommTransport transport(fds[0], true);
    PhoneSide phone(fds[1]);
    const int kInfoRequests = 20;
    {
        // The inner scope destroys the endpoint before the transport, timers and log it works
        // with.
        BtCommEndpoint endpoint;
        endpoint.setTransport(&transport);
        endpoint.setWlanInfo(6730, "192.168.50.1", "aa:bb:cc:dd:ee:ff", "CarWifi", "pw-secret");
        std::thread phoneThread([&] { phone.run(kInfoRequests); });
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) {
            // 4 threads with 5 starts each and one firing the timer 20 times compete with the
            // reader for the same stream.
            threads.emplace_back([&] {
                for (int j = 0; j < 5; ++j) endpoint.start();
            });
        }
        threads.emplace_back([&] {
            for (int j = 0; j < 20; ++j) timers.fire(kTimer);
        });
        // The expected number of version requests is taken from the log, so all senders must have
        // finished first.
        for (std::thread& t : threads) t.join();
        // Nothing sends a version request any more.
        EXPECT_TRUE(phone.waitFor(kInfoRequests,
                                  static_cast<int>(log.count("sendVersionRequestMessage"))));
        // The endpoint stops while the phone still reads, and only then does the phone quit.
        endpoint.stop();
        phone.quit();
        phoneThread.join();
    }
    EXPECT_EQ(0, phone.mBroken);
    EXPECT_EQ(kInfoRequests, phone.mInfoResponses);
    // Each logged request arrived whole, whichever thread sent it.
    EXPECT_EQ(static_cast<int>(log.count("sendVersionRequestMessage")), phone.mVersionRequests);
    EXPECT_EQ(phone.mVersionRequests, phone.mStartRequests);
    EXPECT_EQ(1u, log.count("rfcom connection runloop end\n"));  // One reader only.
    for (const std::string& line : log.lines()) {
        // The Wi-Fi password is sent to the phone but must not show up in any log line.
        EXPECT_EQ(std::string::npos, line.find("pw-secret")) << line;
    }
    close(fds[0]);
    close(fds[1]);
}

}  // namespace
