// Video sink through the real router: setup and its replies, start, frames (zero copy),
// codec configuration, focus, UI configuration caching, discovery entry, host input checks.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ChannelManager.h"
#include "ChannelManagerTestFakes.h"
#include "EndpointWire.h"
#include "Hex.h"
#include "LogCapture.h"
#include "MessageRouter.h"
#include "RecordingChannelManager.h"
#include "VideoSink.h"
#include "VideoSinkCallbackDoubles.h"
#include "media.pb.h"
#include "protos.pb.h"

namespace {

constexpr PassThroughTlsWrapper::RecordForm kXor = PassThroughTlsWrapper::kXorRecords;

constexpr uint8_t kService = 1;
constexpr uint8_t kChannel = 2;

// A video sink as the head unit configures it (focus on setup, max unacked 4, sink value
// 500), with three configurations of codecs H.264, VP9, H.264, its channel open.
class VideoSinkTest : public ::testing::Test {
protected:
    // The harness is declared before the sink, so its router exists when the sink takes the
    // address. Each accepted configuration returns its position, and these indices 0, 1 and 2 are
    // what setup replies and start messages refer to. The channel is opened last, when callbacks
    // and configurations are in place.
    VideoSinkTest() : sink(kService, &h.router, true) {
        sink.setCallbacks(callbacks);
        sink.setMaxUnacked(4);
        sink.setSinkValue(500);
        EXPECT_EQ(0, sink.addSupportedConfiguration(vesk::VIDEO_800x480, 60, 0, 0, 160, 160, 1,
                                                    10000, vesk::MEDIA_CODEC_VIDEO_H264_BP));
        EXPECT_EQ(1, sink.addSupportedConfiguration(vesk::VIDEO_1280x720, 30, 0, 0, 160, 160, 2,
                                                    10000, vesk::MEDIA_CODEC_VIDEO_VP9));
        EXPECT_EQ(2, sink.addSupportedConfiguration(vesk::VIDEO_1920x1080, 30, 8, 4, 240, 240, 2,
                                                    10000, vesk::MEDIA_CODEC_VIDEO_H264_BP));
        EXPECT_EQ(0, h.openEndpoint(&sink, kChannel));
    }

    // The body is given without its type; typedHex puts the two type bytes in front. This form can
    // carry bodies that the generated message classes would not build, such as truncated ones.
    int deliver(uint16_t type, const std::string& bodyHex) {
        return feedBytes(&h.router, kChannel, typedHex(type, bodyHex));
    }
    int deliver(uint16_t type, const google::protobuf::MessageLite& message) {
        return feedMessage(&h.router, kChannel, type, message);
    }
    // The codec is cast to the enum, and protobuf's setter asserts in debug builds that the value
    // is a known one. Codecs outside the enum are therefore sent as raw bytes in the tests below.
    int setup(int codec) {
        vesk::Setup s;
        s.set_type(static_cast<vesk::MediaCodecType>(codec));
        return deliver(vesk::MEDIA_MESSAGE_SETUP, s);
    }
    int start(int32_t session, uint32_t index) {
        vesk::Start s;
        s.set_session_id(session);
        s.set_configuration_index(index);
        return deliver(vesk::MEDIA_MESSAGE_START, s);
    }
    std::vector<std::string> sent() const { return h.channels.sentHex(kChannel); }
    // Clears both records, the messages sent and the callback events, so a test can compare whole
    // lists after its preparation. The state of the sink itself, such as codec and session id, is
    // kept.
    void forget() {
        h.channels.clearSent();
        callbacks->events.clear();
    }

    // Declared first and so destroyed last, because the sink holds a pointer to the router inside
    // it.
    RouterHarness h;
    std::shared_ptr<RecordingVideoSinkCallbacks> callbacks =
        std::make_shared<RecordingVideoSinkCallbacks>();
    VideoSink sink;
};

using Hexes = std::vector<std::string>;

TEST_F(VideoSinkTest, SetupRepliesWithTheConfigurationsOfItsCodecThenFocus) {
    struct Case {
        const char* name;
        int codec;
        Hexes sent;
    };
    // In the first reply, 80 03 is the type, 08 02 the status, 10 04 the unacknowledged limit, and
    // each 18 starts one index. Codec H.264 was given to configurations 0 and 2, hence 18 00 18
    // 02. The second message, 80 08, is the focus notice: mode 1, then 10 01 for unsolicited.
    const Case cases[] = {
        // Config {READY, max_unacked 4, indices 0, 2}, then focus {PROJECTED, unsolicited}.
        {"h264 matches 0 and 2", vesk::MEDIA_CODEC_VIDEO_H264_BP,
         {"80 03 08 02 10 04 18 00 18 02", "80 08 08 01 10 01"}},
        {"vp9 matches 1", vesk::MEDIA_CODEC_VIDEO_VP9,
         {"80 03 08 02 10 04 18 01", "80 08 08 01 10 01"}},
        // No configuration of that codec: READY without any index.
        {"h265 matches none", vesk::MEDIA_CODEC_VIDEO_H265, {"80 03 08 02 10 04", "80 08 08 01 10 01"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The codec of the previous case is still stored in the sink, so the cases also show that
        // a later setup replaces it.
        forget();
        EXPECT_EQ(0, setup(c.codec));
        EXPECT_EQ(c.sent, sent());
        EXPECT_EQ(c.codec, sink.codecType());
        EXPECT_EQ(Hexes{"setup " + std::to_string(c.codec)}, callbacks->events);
    }
}

TEST_F(VideoSinkTest, RefusedSetupSendsNothingAndKeepsTheCodec) {
    ASSERT_EQ(0, setup(vesk::MEDIA_CODEC_VIDEO_H264_BP));
    forget();
    // A nonzero result from the host's setup callback is a refusal. Neither the configuration nor
    // the focus notice goes out, and the codec stays at the one accepted before.
    callbacks->setupResult = 5;
    // The router hands -8 back without a reply.
    EXPECT_EQ(vesk::STATUS_MEDIA_CONFIG_MISMATCH, setup(vesk::MEDIA_CODEC_VIDEO_VP9));
    EXPECT_EQ(Hexes{}, sent());
    EXPECT_EQ(vesk::MEDIA_CODEC_VIDEO_H264_BP, sink.codecType());
}

// Built without the fixture because the focus flag is a constructor argument. No limit is set and
// no configuration added, so the reply has an explicit limit of 0 (10 00) and no index.
TEST(VideoSinkFocusFlagTest, WithoutFocusOnSetupOnlyTheConfigIsSent) {
    RouterHarness h;
    VideoSink sink(kService, &h.router, false);
    sink.setCallbacks(std::make_shared<RecordingVideoSinkCallbacks>());
    ASSERT_EQ(0, h.openEndpoint(&sink, kChannel));
    vesk::Setup s;
    s.set_type(vesk::MEDIA_CODEC_VIDEO_H264_BP);
    EXPECT_EQ(0, feedMessage(&h.router, kChannel, vesk::MEDIA_MESSAGE_SETUP, s));
    EXPECT_EQ(Hexes{"80 03 08 02 10 00"}, h.channels.sentHex(kChannel));
}

TEST_F(VideoSinkTest, StartWithAGoodIndexSelectsTheConfigurationAndStartsPlayback) {
    ASSERT_EQ(0, setup(vesk::MEDIA_CODEC_VIDEO_H264_BP));
    forget();
    EXPECT_EQ(0, start(7, 2));
    // The order matters to the host: it learns the chosen configuration before playback starts.
    // The recorded cached index is already 2 in that first event.
    EXPECT_EQ((Hexes{"config 2 cached 2", "start 7"}), callbacks->events);
    EXPECT_EQ(7, sink.sessionId());
    EXPECT_EQ(Hexes{}, sent());
}

TEST_F(VideoSinkTest, StartWithABadIndexIsRefusedButTakesTheSessionId) {
    // There are three configurations, so 3 is the first index past the end. The largest unsigned
    // value becomes -1 when read as signed, which tests the lower bound as well.
    for (uint32_t index : {3u, 0xFFFFFFFFu /* -1 */}) {
        SCOPED_TRACE(index);
        forget();
        // -20 goes back through the router without a reply.
        EXPECT_EQ(vesk::STATUS_INVALID_INPUT, start(9, index));
        EXPECT_EQ(Hexes{}, callbacks->events);
        EXPECT_EQ(Hexes{}, sent());
        EXPECT_EQ(9, sink.sessionId());
    }
    // A stop message has no fields, so the 9 can only come from the refused start. The session id
    // is stored before the index is checked.
    EXPECT_EQ(0, deliver(vesk::MEDIA_MESSAGE_STOP, ""));
    EXPECT_EQ(Hexes{"stop 9"}, callbacks->events);
}

TEST_F(VideoSinkTest, DataReachesTheHostWithTimestampAndSession) {
    // No setup precedes this start, so the sink accepts a start without one.
    ASSERT_EQ(0, start(7, 0));
    forget();
    struct Case {
        const char* name;
        const char* body;  // After the type.
        int result;
        Hexes events;
    };
    // The first 8 bytes are the timestamp, high byte first: 00 .. 01 00 is 256, and 01 02 .. 08 is
    // 72623859790382856. A message with exactly these 8 bytes is a frame with an empty payload,
    // while 7 bytes are a framing error and reach no callback. The UI configuration is handed over
    // before the bytes of each frame, even when it is empty.
    const Case cases[] = {
        {"timestamp only", "00 00 00 00 00 00 01 00", 0, {"ui []", "bytes 7 256 []"}},
        {"payload", "01 02 03 04 05 06 07 08 AA BB CC", 0,
         {"ui []", "bytes 7 72623859790382856 [AA BB CC]"}},
        {"7 bytes", "00 00 00 00 00 00 01", vesk::STATUS_FRAMING_ERROR, {}},
        {"type only", "", vesk::STATUS_FRAMING_ERROR, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        forget();
        EXPECT_EQ(c.result, deliver(vesk::MEDIA_MESSAGE_DATA, c.body));
        EXPECT_EQ(c.events, callbacks->events);
        EXPECT_EQ(Hexes{}, sent());
    }
}

TEST_F(VideoSinkTest, ShortDataLogsItsLength) {
    LogCapture log;
    // The 7 counts the bytes after the two type bytes, so it can be compared directly with the 8 a
    // timestamp needs.
    EXPECT_EQ(vesk::STATUS_FRAMING_ERROR, deliver(vesk::MEDIA_MESSAGE_DATA, "00 00 00 00 00 00 01"));
    EXPECT_TRUE(log.contains("Framing error: message size too small, len=7"));
}

TEST_F(VideoSinkTest, FrameIsTheRoutedBufferItselfWithDataPastTheTimestamp) {
    // The message is 13 bytes long: 2 of type, 8 of timestamp and 3 of payload. Placed at offset 3
    // it ends exactly at 16, so end can stay as the constructor left it.
    auto buffer = std::make_shared<IoBuffer>(16);
    // Window not at the array's start, as after a frame header.
    buffer->start = 3;
    const std::string bytes = fromHex("00 00 00 00 00 00 00 00 00 05 11 22 33");
    std::memcpy(buffer->data + 3, bytes.data(), bytes.size());
    EXPECT_EQ(0, h.router.routeMessage(kChannel, buffer));
    // The same buffer object must arrive, not an equal copy. The data pointer stands 10 bytes past
    // the window start, behind type and timestamp, and the length counts the payload alone.
    EXPECT_EQ(buffer.get(), callbacks->lastBuffer.get());
    EXPECT_EQ(buffer->data + 3 + 10, callbacks->lastData);
    EXPECT_EQ(3u, callbacks->lastLength);
}

// Through the real channel manager: an unfragmented frame's own buffer reaches the host,
// decrypted in place (fragmented frames are covered end to end).
TEST(VideoSinkZeroCopyTest, UnfragmentedFrameBufferReachesTheCallback) {
    // Manager and router are given to each other before anything else. The wrapper must be set
    // before an encrypted frame arrives, and the sink must be registered before its channel can be
    // opened.
    ChannelManager manager;
    MessageRouter router;
    PassThroughTlsWrapper ssl{kXor};
    ASSERT_TRUE(manager.init(&router));
    ASSERT_TRUE(router.init(&manager));
    router.setSslWrapper(&ssl);
    auto callbacks = std::make_shared<RecordingVideoSinkCallbacks>();
    VideoSink sink(kService, &router, false);
    sink.setCallbacks(callbacks);
    ASSERT_TRUE(router.registerService(&sink));
    ASSERT_EQ(0, openChannelThroughRouter(&router, kChannel, kService));

    // These 10 bytes are the type 0 for media data and a timestamp of 42. The payload follows
    // them.
    std::string plain = fromHex("00 00 00 00 00 00 00 00 00 2A");
    // Since 13 is odd, the pattern takes all 256 byte values before it repeats. Data shifted by
    // anything but a multiple of 256 would fail the comparison below.
    for (int i = 0; i < 1000; ++i) plain += static_cast<char>(i * 13);
    const std::string record = PassThroughTlsWrapper::seal(kXor, plain);
    std::string wire;
    wire += static_cast<char>(kChannel);
    wire += static_cast<char>(0x0B);  // Encrypted, unfragmented.
    // The length field, high byte first, is that of the sealed record, not of the plain text.
    wire += static_cast<char>(record.size() >> 8);
    wire += static_cast<char>(record.size() & 0xff);
    wire += record;
    auto frameBytes = std::make_shared<IoBuffer>(static_cast<unsigned int>(wire.size()));
    std::memcpy(frameBytes->data, wire.data(), wire.size());

    ASSERT_EQ(0, manager.queueIncoming(frameBytes));
    // Delivery happens inside queueIncoming, so the callback's record can be checked right after
    // it returns.
    ASSERT_EQ(frameBytes.get(), callbacks->lastBuffer.get());
    // begin() is read after delivery. By then the window starts at the decrypted message, past the
    // frame header, so 10 skips just type and timestamp.
    EXPECT_EQ(frameBytes->begin() + 10, callbacks->lastData);
    ASSERT_EQ(1000u, callbacks->lastLength);
    EXPECT_EQ(0, std::memcmp(plain.data() + 10, callbacks->lastData, 1000));
    manager.shutdown();
    router.shutdown();
}

TEST_F(VideoSinkTest, CodecConfigurationReachesTheHostAndItsResultIsIgnored) {
    // The host's -3 must not reach the router, which would treat it as the result of the message.
    // An empty codec configuration is passed on as well and not refused.
    callbacks->codecConfigResult = -3;
    EXPECT_EQ(0, deliver(vesk::MEDIA_MESSAGE_CODEC_CONFIG, "00 00 00 01 67 42"));
    EXPECT_EQ(0, deliver(vesk::MEDIA_MESSAGE_CODEC_CONFIG, ""));
    EXPECT_EQ((Hexes{"codec [00 00 00 01 67 42]", "codec []"}), callbacks->events);
    EXPECT_EQ(Hexes{}, sent());
}

TEST_F(VideoSinkTest, AcknowledgementEncoding) {
    struct Case {
        const char* name;
        // A lambda without captures converts to a plain function pointer. This lets one table call
        // both forms of ackFrames, the one with timestamps and the one with a count.
        bool (*ack)(VideoSink& sink);
        const char* sent;
    };
    // Field 1 is the session, field 2 the number of frames and field 3 one timestamp each, in the
    // order given. 300 is 2 * 128 + 44 and is written as AC 02. The session -1 is widened to 64
    // bits before encoding, so it takes ten bytes. The count form sends no timestamps.
    const Case cases[] = {
        {"one timestamp", [](VideoSink& s) { return s.ackFrames(7, std::vector<uint64_t>{5}); },
         "80 04 08 07 10 01 18 05"},
        {"two timestamps in order",
         [](VideoSink& s) { return s.ackFrames(7, std::vector<uint64_t>{300, 5}); },
         "80 04 08 07 10 02 18 AC 02 18 05"},
        {"empty vector", [](VideoSink& s) { return s.ackFrames(3, std::vector<uint64_t>{}); },
         "80 04 08 03 10 00"},
        {"count form", [](VideoSink& s) { return s.ackFrames(-1, 2u); },
         "80 04 08 FF FF FF FF FF FF FF FF FF 01 10 02"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        forget();
        EXPECT_TRUE(c.ack(sink));
        EXPECT_EQ(Hexes{c.sent}, sent());
    }
}

TEST_F(VideoSinkTest, AcknowledgementResultFollowsTheSendStep) {
    // The channel manager refuses a channel it does not know.
    ASSERT_EQ(0, h.channels.unregisterChannel(kChannel));
    EXPECT_FALSE(sink.ackFrames(7, std::vector<uint64_t>{1}));
    // A closed channel drops the message and counts as success.
    ASSERT_EQ(0, h.channels.registerChannel(kChannel, 0));
    ASSERT_EQ(0, closeChannelThroughRouter(&h.router, kChannel));
    forget();
    EXPECT_TRUE(sink.ackFrames(7, std::vector<uint64_t>{1}));
    // Counts messages on all channels, so the acknowledgement can't have gone out under another
    // number either.
    EXPECT_EQ(0u, h.channels.sent().size());
}

TEST_F(VideoSinkTest, StopReportsTheStoredSessionId) {
    // The session id survives the stop: sessionId() still returns 11 afterwards.
    ASSERT_EQ(0, start(11, 0));
    forget();
    EXPECT_EQ(0, deliver(vesk::MEDIA_MESSAGE_STOP, ""));
    EXPECT_EQ(Hexes{"stop 11"}, callbacks->events);
    EXPECT_EQ(11, sink.sessionId());
}

TEST_F(VideoSinkTest, FocusRequestReachesTheHostWithDefaults) {
    struct Case {
        const char* name;
        const char* body;
        const char* event;
    };
    // The event shows the mode and then the reason. An empty body gives mode 1 and reason 0, the
    // values used for absent fields. In the third case field 1 holds 0x63, or 99, and leaves no
    // trace in the event.
    const Case cases[] = {
        {"empty", "", "focus 1 0"},
        {"mode and reason", "10 02 18 02", "focus 2 2"},
        {"value 1 ignored", "08 63 10 03", "focus 3 0"},
        // Reason 9 is no VideoFocusReason: kept as an unknown field, reason absent.
        {"unknown reason", "10 02 18 09", "focus 2 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        forget();
        EXPECT_EQ(0, deliver(vesk::MEDIA_MESSAGE_VIDEO_FOCUS_REQUEST, c.body));
        EXPECT_EQ(Hexes{c.event}, callbacks->events);
        EXPECT_EQ(Hexes{}, sent());
    }
}

TEST_F(VideoSinkTest, ActionTakenReachesTheHost) {
    // The action is optional: an empty body is accepted and reported as 0.
    EXPECT_EQ(0, deliver(vesk::MEDIA_MESSAGE_ACTION_TAKEN_NOTIFICATION, ""));
    EXPECT_EQ(0, deliver(vesk::MEDIA_MESSAGE_ACTION_TAKEN_NOTIFICATION, "08 02"));
    EXPECT_EQ((Hexes{"action 0", "action 2"}), callbacks->events);
}

// Follows the UI configuration through setup, start and reply by sending the same frame after each
// step and looking at what precedes it. The fixture isn't used because its configurations carry no
// UI configuration.
TEST(VideoSinkUiConfigTest, CacheFollowsSetupStartAndReplies) {
    RouterHarness h;
    auto callbacks = std::make_shared<RecordingVideoSinkCallbacks>();
    VideoSink sink(kService, &h.router, false);
    sink.setCallbacks(callbacks);
    vesk::UiConfig ui;
    ui.mutable_margins()->set_top(10);
    ui.mutable_margins()->set_bottom(20);
    ui.mutable_margins()->set_left(30);
    ui.mutable_margins()->set_right(40);
    // Configuration 0 uses the form without a UI configuration and 1 the form with one. Switching
    // between them later shows that an empty one replaces a filled one.
    ASSERT_EQ(0, sink.addSupportedConfiguration(vesk::VIDEO_800x480, 60, 0, 0, 0, 0, 1, 0,
                                                vesk::MEDIA_CODEC_VIDEO_H264_BP));
    ASSERT_EQ(1, sink.addSupportedConfiguration(vesk::VIDEO_800x480, 30, 160, 160, 2, 10000,
                                                vesk::MEDIA_CODEC_VIDEO_H264_BP, ui));
    ASSERT_EQ(0, h.openEndpoint(&sink, kChannel));
    // The margins set above in wire form: field 1 with 8 bytes, holding top 10 (0A), bottom 20
    // (14), left 30 (1E) and right 40 (28).
    const std::string uiHex = "0A 08 08 0A 10 14 18 1E 20 28";
    // Timestamp 1 and the single payload byte EE, so each delivery appears as "bytes 4 1 [EE]".
    const std::string frame = typedHex(vesk::MEDIA_MESSAGE_DATA, "00 00 00 00 00 00 00 01 EE");
    auto start = [&](uint32_t index) {
        vesk::Start s;
        s.set_session_id(4);
        s.set_configuration_index(index);
        return feedMessage(&h.router, kChannel, vesk::MEDIA_MESSAGE_START, s);
    };
    auto setup = [&] {
        vesk::Setup s;
        s.set_type(vesk::MEDIA_CODEC_VIDEO_H264_BP);
        return feedMessage(&h.router, kChannel, vesk::MEDIA_MESSAGE_SETUP, s);
    };

    ASSERT_EQ(0, setup());
    // Setup leaves the cached index at -1, which matches no configuration, so the next start has
    // to load one. A start with the index already cached leaves the UI configuration alone, which
    // is what protects a replied one.
    EXPECT_EQ(-1, callbacks->cachedIndex());
    ASSERT_EQ(0, start(1));
    ASSERT_EQ(0, feedBytes(&h.router, kChannel, frame));
    // Reply with another UI configuration: theme dark.
    ASSERT_EQ(0, feedBytes(&h.router, kChannel,
                           typedHex(vesk::MEDIA_MESSAGE_UPDATE_UI_CONFIG_REPLY, "0A 02 20 02")));
    ASSERT_EQ(0, feedBytes(&h.router, kChannel, frame));
    // A second start with the same index keeps the replied configuration.
    ASSERT_EQ(0, start(1));
    ASSERT_EQ(0, feedBytes(&h.router, kChannel, frame));
    // A reply without ui_config empties it.
    ASSERT_EQ(0, feedBytes(&h.router, kChannel, typedHex(vesk::MEDIA_MESSAGE_UPDATE_UI_CONFIG_REPLY, "")));
    ASSERT_EQ(0, feedBytes(&h.router, kChannel, frame));
    // After a new setup the index is cached again from the configuration.
    ASSERT_EQ(0, setup());
    ASSERT_EQ(0, start(1));
    ASSERT_EQ(0, feedBytes(&h.router, kChannel, frame));
    // Configuration 0 has no ui_config.
    ASSERT_EQ(0, start(0));
    ASSERT_EQ(0, feedBytes(&h.router, kChannel, frame));

    // One list holds the events of the whole run, so their order is checked too. The filled
    // margins appear twice: after the first start and after the second setup. Between them, start
    // 1 finds index 1 still cached and the dark theme remains, until the empty reply removes it.
    // The last start changes the index to 0 and loads that configuration's empty one.
    const Hexes expected = {
        "setup 3",
        "config 1 cached 1", "start 4",
        "ui [" + uiHex + "]", "bytes 4 1 [EE]",
        "ui [20 02]", "bytes 4 1 [EE]",
        "config 1 cached 1", "start 4",
        "ui [20 02]", "bytes 4 1 [EE]",
        "ui []", "bytes 4 1 [EE]",
        "setup 3",
        "config 1 cached 1", "start 4",
        "ui [" + uiHex + "]", "bytes 4 1 [EE]",
        "config 0 cached 0", "start 4",
        "ui []", "bytes 4 1 [EE]",
    };
    EXPECT_EQ(expected, callbacks->events);
}

TEST(VideoSinkConfigurationTest, FrameRateMapsTo60OnlyForExactly60) {
    RouterHarness h;
    VideoSink sink(kService, &h.router, false);
    // 59 and 61 sit on either side of the exact match, and 0 shows that a missing rate is not
    // refused. Several of these entries end up equal, yet each call returns a new index, so
    // duplicates are kept.
    const int rates[] = {60, 59, 61, 30, 25, 0};
    const int expected[] = {vesk::VIDEO_FPS_60, vesk::VIDEO_FPS_30, vesk::VIDEO_FPS_30,
                            vesk::VIDEO_FPS_30, vesk::VIDEO_FPS_30, vesk::VIDEO_FPS_30};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(i, sink.addSupportedConfiguration(vesk::VIDEO_800x480, rates[i], 0, 0, 0, 0, 0, 0,
                                                    vesk::MEDIA_CODEC_VIDEO_H264_BP));
    }
    vesk::ServiceDiscoveryResponse response;
    sink.addDiscoveryInfo(&response);
    ASSERT_EQ(6, response.services(0).media_sink_service().video_configs_size());
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(expected[i], response.services(0).media_sink_service().video_configs(i).frame_rate());
    }
}

TEST(VideoSinkConfigurationTest, EnumsFromTheHostAreChecked) {
    RouterHarness h;
    VideoSink sink(kService, &h.router, false);
    // The capture starts before the first refusal. The count of 7 below then means one line for
    // each of the seven calls.
    LogCapture log;
    // Resolution 0 and 10, codec 0 and 8 are outside their enumerations.
    EXPECT_EQ(-20, sink.addSupportedConfiguration(0, 60, 0, 0, 0, 0, 0, 0, 3));
    EXPECT_EQ(-20, sink.addSupportedConfiguration(10, 60, 0, 0, 0, 0, 0, 0, 3));
    EXPECT_EQ(-20, sink.addSupportedConfiguration(1, 60, 0, 0, 0, 0, 0, 0, 0));
    // This is the form that takes a UI configuration. It checks the codec as the other form does.
    EXPECT_EQ(-20, sink.addSupportedConfiguration(1, 60, 0, 0, 0, 0, 8, vesk::UiConfig()));
    EXPECT_EQ(-20, sink.setCodecType(8));
    // Display type 3 and, in the next call, key code 264 are refused. The second call has a valid
    // type, so its refusal comes from the key code.
    EXPECT_EQ(-20, sink.setDisplayDescriptor(1, 3, 0));
    EXPECT_EQ(-20, sink.setDisplayDescriptor(1, vesk::DISPLAY_TYPE_AUXILIARY, 264));
    EXPECT_EQ(7u, log.lines().size());
    // The refused codec 8 was not stored.
    EXPECT_EQ(0, sink.codecType());

    ASSERT_EQ(0, h.openEndpoint(&sink, kChannel));
    // The channel is open here, so an empty list of sent messages means that the values were
    // refused, not that there was nowhere to send them.
    sink.setVideoFocus(0, true);
    sink.setVideoFocus(5, false);
    sink.sendConfig(3);
    EXPECT_EQ(Hexes{}, h.channels.sentHex(kChannel));
    EXPECT_TRUE(log.contains("Video focus mode 5 is not valid"));

    vesk::ServiceDiscoveryResponse response;
    sink.addDiscoveryInfo(&response);
    // The entry has service id 1 and an empty media sink service (1A 00). None of the refused
    // configurations or display descriptors left anything behind.
    EXPECT_EQ("08 01 1A 00", toHex(response.services(0).SerializeAsString()));
}

TEST_F(VideoSinkTest, FocusAndUiConfigRequestsFromTheHost) {
    // The flag becomes field 2 of the message, 10 00 or 10 01, and the mode becomes field 1. No
    // setup or request from the phone has to come first.
    sink.setVideoFocus(vesk::VIDEO_FOCUS_NATIVE, false);
    sink.setVideoFocus(vesk::VIDEO_FOCUS_PROJECTED_NO_INPUT_FOCUS, true);
    vesk::UiConfig ui;
    ui.set_ui_theme(vesk::UI_THEME_DARK);
    ui.add_ui_elements(vesk::UI_ELEMENT_CLOCK);
    ui.add_ui_elements(vesk::UI_ELEMENT_BATTERY_LEVEL);
    sink.updateUiConfig(ui);
    // An empty UI configuration is still sent, as field 1 with length 0. The phone can tell it
    // apart from a message without that field.
    sink.updateUiConfig(vesk::UiConfig());
    EXPECT_EQ((Hexes{"80 08 08 02 10 00", "80 08 08 04 10 01", "80 09 0A 06 20 02 28 01 28 02",
                     "80 09 0A 00"}),
              sent());
}

TEST_F(VideoSinkTest, AllowedConfigurationsLimitTheReply) {
    const unsigned int allowed[] = {2, 1, 0, 2};
    // The array has four entries but the count is 3, so the list in force is 2, 1, 0. Setup with
    // H.264 drops index 1, whose codec is VP9, and answers 2, 0.
    EXPECT_TRUE(sink.resetAllowedConfigurations(allowed, 3));
    ASSERT_EQ(0, setup(vesk::MEDIA_CODEC_VIDEO_H264_BP));
    // Allowed order, filtered by codec.
    EXPECT_EQ("80 03 08 02 10 04 18 02 18 00", sent().at(0));

    // The three calls below are refused: four entries for three configurations, with 2 repeated;
    // index 3, one past the last; and a null pointer with a count of 1.
    const unsigned int tooLarge[] = {3};
    EXPECT_FALSE(sink.resetAllowedConfigurations(allowed, 4));
    EXPECT_FALSE(sink.resetAllowedConfigurations(tooLarge, 1));
    EXPECT_FALSE(sink.resetAllowedConfigurations(nullptr, 1));
    forget();
    // The reply is the same as before the refusals, so a refused list leaves the earlier one in
    // force.
    ASSERT_EQ(0, setup(vesk::MEDIA_CODEC_VIDEO_H264_BP));
    EXPECT_EQ("80 03 08 02 10 04 18 02 18 00", sent().at(0));

    // A count of 0 lifts the limit instead of allowing nothing: all configurations are offered
    // again in their own order.
    EXPECT_TRUE(sink.resetAllowedConfigurations(nullptr, 0));
    forget();
    ASSERT_EQ(0, setup(vesk::MEDIA_CODEC_VIDEO_H264_BP));
    EXPECT_EQ("80 03 08 02 10 04 18 00 18 02", sent().at(0));
}

// Service entries as they go into the discovery response.
TEST_F(VideoSinkTest, DiscoveryEntry) {
    // Each configuration takes 21 bytes (0x15). Fields 1 and 2 are resolution and frame rate,
    // field 5 is A0 01 for 160, field 8 is 90 4E for 10000, and field 10 is the codec.
    const std::string config0 = "08 01 10 01 18 00 20 00 28 A0 01 30 01 40 90 4E 48 A0 01 50 03";
    const std::string config1 = "08 02 10 02 18 00 20 00 28 A0 01 30 02 40 90 4E 48 A0 01 50 05";
    const std::string config2 = "08 03 10 02 18 08 20 04 28 F0 01 30 02 40 90 4E 48 F0 01 50 03";
    // 500 is 3 * 128 + 116, written as F4 03. With its tag the field adds 3 bytes, which turns the
    // length 0x15 into 0x18.
    const std::string sink500 = " 38 F4 03";
    auto withSinkValue = [&](const std::string& c) {
        // sink_value (field 7) goes between depth (6) and the aspect ratio (8).
        size_t at = c.find(" 40 90 4E");
        // The match starts at the space before 40, so the inserted text needs its own leading
        // space and none at its end.
        return c.substr(0, at) + sink500 + c.substr(at);
    };
    struct Case {
        const char* name;
        int sinkValue;
        int displayType;  // -1: no display descriptor.
        std::string entry;
    };
    const std::string configs500 = "22 18 " + withSinkValue(config0) + " 22 18 " +
                                   withSinkValue(config1) + " 22 18 " + withSinkValue(config2);
    const std::string configs0 = "22 15 " + config0 + " 22 15 " + config1 + " 22 15 " + config2;
    // The outer length follows from the parts: three entries of 2 + 24 bytes make 78 (4E), and
    // three of 2 + 21 make 69 (45). A display id and type add 4 bytes (49), and a key code 2 more
    // (4B). A sink value of 0 is left out instead of being written as 0.
    const Case cases[] = {
        {"sink value 500", 500, -1, "08 01 1A 4E " + configs500},
        {"sink value 0", 0, -1, "08 01 1A 45 " + configs0},
        {"cluster display", 0, vesk::DISPLAY_TYPE_CLUSTER, "08 01 1A 49 " + configs0 + " 30 07 38 01"},
        {"auxiliary display", 0, vesk::DISPLAY_TYPE_AUXILIARY,
         "08 01 1A 4B " + configs0 + " 30 07 38 02 40 03"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sink.setSinkValue(c.sinkValue);
        // The descriptor stays in the sink from one case to the next, so the cases without a
        // display must come first. The key code is passed for both display types but appears, as
        // 40 03, for the auxiliary display alone.
        if (c.displayType >= 0) {
            ASSERT_EQ(0, sink.setDisplayDescriptor(7, c.displayType, vesk::KEYCODE_HOME));
        }
        vesk::ServiceDiscoveryResponse response;
        sink.addDiscoveryInfo(&response);
        ASSERT_EQ(1, response.services_size());
        EXPECT_EQ(c.entry, toHex(response.services(0).SerializeAsString()));
    }
    // The stored configurations never carry the sink value.
    sink.setSinkValue(500);
    vesk::ServiceDiscoveryResponse first;
    sink.addDiscoveryInfo(&first);
    sink.setSinkValue(0);
    vesk::ServiceDiscoveryResponse second;
    sink.addDiscoveryInfo(&second);
    EXPECT_FALSE(second.services(0).media_sink_service().video_configs(0).has_sink_value());
}

TEST_F(VideoSinkTest, UnhandledAndMalformedMessagesAreUnexpected) {
    LogCapture log;
    struct Case {
        const char* name;
        std::string bytes;
        const char* log;
    };
    // The logged type is decimal, so 32771 is 0x8003, and the size includes the two type bytes: 4
    // bytes of body give 6. A lone FF is a varint that promises another byte, so it can't be
    // parsed. Types without a handler and bodies that fail to parse end in the same reply but log
    // different texts.
    const Case cases[] = {
        {"config from the phone", typedHex(vesk::MEDIA_MESSAGE_CONFIG, "08 02 10 04"),
         "Failed to dispatch message of type 32771 size=6"},
        {"ack from the phone", typedHex(vesk::MEDIA_MESSAGE_ACK, "08 01"),
         "Failed to dispatch message of type 32772 size=4"},
        {"unknown type", typedHex(0x1234, ""), "Failed to dispatch message of type 4660 size=2"},
        {"setup with codec 9", typedHex(vesk::MEDIA_MESSAGE_SETUP, "08 09"), "Failed to parse proto at"},
        {"empty setup", typedHex(vesk::MEDIA_MESSAGE_SETUP, ""), "Failed to parse proto at"},
        {"start without index", typedHex(vesk::MEDIA_MESSAGE_START, "08 01"), "Failed to parse proto at"},
        {"garbage focus", typedHex(vesk::MEDIA_MESSAGE_VIDEO_FOCUS_REQUEST, "FF"),
         "Failed to parse proto at"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        forget();
        // Several cases expect the same text, so a line left from the previous case would hide a
        // missing one.
        log.clear();
        // The router answers -253 with 00 FF and returns the queueing status.
        EXPECT_EQ(0, feedBytes(&h.router, kChannel, c.bytes));
        EXPECT_EQ(Hexes{"00 FF"}, sent());
        EXPECT_TRUE(log.contains(c.log));
        // Parsing and dispatch fail before the host is involved, so no callback sees a partly
        // filled message.
        EXPECT_EQ(Hexes{}, callbacks->events);
    }
}

// Sound form: a sink whose owner never set callbacks answers -7 instead of crashing.
TEST(VideoSinkNoCallbacksTest, HandlersAnswerInternalError) {
    RouterHarness h;
    VideoSink sink(kService, &h.router, true);
    // Gives index 0 a configuration, so that the start message below is well formed and in range.
    // What stops it is the absence of callbacks.
    ASSERT_EQ(0, sink.addSupportedConfiguration(vesk::VIDEO_800x480, 60, 0, 0, 0, 0, 1, 0,
                                                vesk::MEDIA_CODEC_VIDEO_H264_BP));
    ASSERT_EQ(0, h.openEndpoint(&sink, kChannel));
    LogCapture log;
    // Each message would be accepted if callbacks were set. The 0F FF replies can therefore not
    // come from parsing, from a short frame or from a bad index.
    const std::string messages[] = {
        typedHex(vesk::MEDIA_MESSAGE_SETUP, "08 03"),
        typedHex(vesk::MEDIA_MESSAGE_START, "08 05 10 00"),
        typedHex(vesk::MEDIA_MESSAGE_CODEC_CONFIG, "01 02"),
        typedHex(vesk::MEDIA_MESSAGE_DATA, "00 00 00 00 00 00 00 01 02"),
        typedHex(vesk::MEDIA_MESSAGE_STOP, ""),
        typedHex(vesk::MEDIA_MESSAGE_VIDEO_FOCUS_REQUEST, ""),
        typedHex(vesk::MEDIA_MESSAGE_UPDATE_UI_CONFIG_REPLY, ""),
        typedHex(vesk::MEDIA_MESSAGE_ACTION_TAKEN_NOTIFICATION, ""),
    };
    for (const std::string& bytes : messages) {
        SCOPED_TRACE(toHex(bytes));
        h.channels.clearSent();
        // The router answers the internal error itself and returns the status of queueing that
        // reply, hence 0 here.
        EXPECT_EQ(0, feedBytes(&h.router, kChannel, bytes));
        EXPECT_EQ(Hexes{"0F FF"}, h.channels.sentHex(kChannel));
    }
    // One line for each of the eight messages.
    EXPECT_EQ(8u, log.count("has no callbacks"));
    // The refused start still took its session id.
    EXPECT_EQ(5, sink.sessionId());
}

}  // namespace
