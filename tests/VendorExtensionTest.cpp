// Vendor extension base: whole messages to the callbacks, raw bytes out, unchanged both ways.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CallRecord.h"
#include "ChannelManager.h"
#include "ChannelManagerTestFakes.h"
#include "EndpointHarness.h"
#include "Hex.h"
#include "LogCapture.h"
#include "MessageRouter.h"
#include "NamedVendorExtension.h"
#include "RecordingChannelManager.h"
#include "VendorExtension.h"
#include "protos.pb.h"

namespace {

constexpr uint8_t kService = 8;
using Lines = std::vector<std::string>;

// Records "length: hex" per call.
class RecordingVendorCallbacks : public IVendorExtensionCallbacks, public CallRecord {
public:
    // The bytes are turned into text during the call, so the record outlives the message buffer.
    // The pointer is kept for address comparison only and is not dereferenced later.
    int dataAvailable(uint8_t* data, uint32_t length) override {
        lastData = data;
        add(std::to_string(length) + ": " + toHex(data, length));
        return result;
    }
    int result = 0;                     // Returned by dataAvailable.
    const uint8_t* lastData = nullptr;  // Pointer of the last call.
};

class VendorExtensionTest : public ::testing::Test {
protected:
    // Members are built in declaration order, so the harness exists when the extension takes its
    // router, and the callbacks exist when they are registered. The check is an EXPECT because
    // gtest's ASSERT macros return from the function, which a constructor does not allow.
    VendorExtensionTest() : extension(kService, &h.router(), "x") {
        extension.registerCallbacks(callbacks);
        EXPECT_EQ(0, h.attach(&extension));
    }

    EndpointHarness h;
    std::shared_ptr<RecordingVendorCallbacks> callbacks =
        std::make_shared<RecordingVendorCallbacks>();
    NamedVendorExtension extension;
};

TEST_F(VendorExtensionTest, WholeMessagesReachTheCallbacks) {
    struct Case {
        const char* hex;
        const char* call;
    };
    const Case cases[] = {
        {"7F", "1: 7F"},
        {"80 01", "2: 80 01"},
        {"80 01 0A 00", "4: 80 01 0A 00"},
        {"00 00 FF", "3: 00 00 FF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex);
        EXPECT_EQ(0, h.deliverBytes(fromHex(c.hex)));
        EXPECT_EQ(Lines{c.call}, callbacks->take());
    }
    EXPECT_TRUE(h.sent().empty());

    // The pointer is the message window's own, wherever the window starts.
    auto message = std::make_shared<IoBuffer>(6);
    // Each byte holds its own index and end is exclusive, so the window from 2 to 5 must read 02
    // 03 04. A callback given the array start instead would show 00 01 02.
    for (uint8_t i = 0; i < 6; ++i) message->data[i] = i;
    message->start = 2;
    message->end = 5;
    EXPECT_EQ(0, h.router().routeMessage(h.channel(), message));
    EXPECT_EQ(Lines{"3: 02 03 04"}, callbacks->take());
    EXPECT_EQ(message->begin(), callbacks->lastData);
}

TEST_F(VendorExtensionTest, CallbackResultsBecomeTheRoutingResult) {
    struct Case {
        int callback;
        int routed;
        Lines sent;
    };
    // Zero and the positive 5 pass through with no reply. The unexpected-message status keeps its
    // value and is answered with 00 FF, while an internal error is answered with 0F FF. A framing
    // error from a callback is turned into -7, so it looks the same as an internal error to the
    // caller and to the peer.
    const Case cases[] = {
        {0, 0, {}},
        {5, 5, {}},
        {vesk::STATUS_UNEXPECTED_MESSAGE, -253, {"00 FF"}},
        {vesk::STATUS_INTERNAL_ERROR, -7, {"0F FF"}},
        {vesk::STATUS_FRAMING_ERROR, -7, {"0F FF"}},  // Reserved for the link.
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.callback);
        callbacks->result = c.callback;
        h.clearSent();
        EXPECT_EQ(c.routed, h.deliverBytes(fromHex("80 01")));
        EXPECT_EQ(c.sent, h.sent());
        EXPECT_EQ(Lines{"2: 80 01"}, callbacks->take());
    }
}

TEST_F(VendorExtensionTest, SendDataQueuesTheBytesUnchanged) {
    uint8_t bytes[] = {0x01, 0x02, 0x03};
    EXPECT_EQ(0, extension.sendData(bytes, sizeof(bytes)));
    std::vector<RecordingChannelManager::Sent> sent = h.channels().sent();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(h.channel(), sent[0].channel);
    EXPECT_TRUE(sent[0].encrypted);
    EXPECT_FALSE(sent[0].control);
    EXPECT_EQ("01 02 03", toHex(sent[0].bytes));

    // Clearing here lets the last check cover all three calls below. A null pointer is accepted
    // with length 0 but refused with length 3, and after the channel is closed sendData still
    // returns 0 although nothing is queued.
    h.clearSent();
    EXPECT_EQ(0, extension.sendData(nullptr, 0));
    EXPECT_EQ(vesk::STATUS_INVALID_INPUT, extension.sendData(nullptr, 3));
    ASSERT_EQ(0, h.close());
    EXPECT_EQ(0, extension.sendData(bytes, sizeof(bytes)));
    EXPECT_TRUE(h.channels().sent().empty());
}

TEST(VendorExtensionWire, SendDataIsOneEncryptedFrameOfExactlyTheBytes) {
    MessageRouter router;
    ChannelManager manager;
    PassThroughTlsWrapper ssl(PassThroughTlsWrapper::kXorRecords);
    ASSERT_TRUE(manager.init(&router));
    ASSERT_TRUE(router.init(&manager));
    router.setSslWrapper(&ssl);
    NamedVendorExtension extension(kService, &router, "x");
    ASSERT_TRUE(router.registerService(&extension));
    ASSERT_EQ(0, openChannelThroughRouter(&router, 4, kService));

    uint8_t bytes[] = {0x01, 0x02, 0x03};
    ASSERT_EQ(0, extension.sendData(bytes, sizeof(bytes)));
    // One buffer serves both calls: the second replaces the open response, so wire holds the frame
    // made by sendData.
    IoBuffer frame;
    ASSERT_TRUE(manager.getEncodedFrame(&frame));  // The channel-open response.
    ASSERT_TRUE(manager.getEncodedFrame(&frame));
    const std::string wire(reinterpret_cast<const char*>(frame.begin()), frame.size());
    ASSERT_GE(wire.size(), 4u);
    // Channel 4, encrypted and unfragmented, not a control frame.
    EXPECT_EQ("04 0B", toHex(wire.substr(0, 2)));
    // Bytes 2 and 3 are the payload length, high byte first, counted without the 4 header bytes.
    // The casts to uint8_t keep a byte of 0x80 or more from being sign-extended.
    EXPECT_EQ(wire.size() - 4,
              (static_cast<uint8_t>(wire[2]) << 8) | static_cast<uint8_t>(wire[3]));
    EXPECT_EQ("01 02 03", toHex(PassThroughTlsWrapper::open(PassThroughTlsWrapper::kXorRecords,
                                                            wire.substr(4))));
    manager.prepareShutdown();
    manager.shutdown();
    router.shutdown();
}

// No callbacks are registered before the channel opens, so attaching works and the failure appears
// with the first message, as a status and a 0F FF reply.
TEST(VendorExtensionNoCallbacks, MessagesAreInternalErrors) {
    EndpointHarness h;
    NamedVendorExtension extension(kService, &h.router(), "x");
    ASSERT_EQ(0, h.attach(&extension));
    EXPECT_EQ(vesk::STATUS_INTERNAL_ERROR, h.deliverBytes(fromHex("80 01")));
    EXPECT_EQ(Lines{"0F FF"}, h.sent());
}

}  // namespace
