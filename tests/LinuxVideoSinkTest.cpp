/*
 * Drives the video sink through a receiver harness: phone messages go in as hex bodies, and
 * answers, host listener calls, log lines and the stored configuration are checked. The fixture
 * builds the sink and opens its channel, then a start message gives frames a session to be
 * acknowledged under; the resolution test makes its own sinks instead. Frames reach the host on a
 * work queue, so tests hold that queue inside the data callback with promises and wait for
 * recorded events before checking. Reading a channel's sent messages also empties it, so a read
 * shows what went out since the previous one. Shutdown joins the queue, after which
 * acknowledgements can be counted.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "Hex.h"
#include "LinuxVideoSink.h"
#include "LogCapture.h"
#include "MiravoConfigImpl.h"
#include "MonotonicClock.h"
#include "ReceiverHarness.h"
#include "RecordingListeners.h"
#include "SchemaCases.h"
#include "media.pb.h"
#include "protos.pb.h"

using libmiravo::LinuxVideoSink;
using libmiravo::MiravoConfigImpl;
using libmiravo::MiravoSettings;

namespace {

const uint8_t kService = 1;
const uint8_t kChannel = 1;

// Holds the serialized body alone: deliver() takes the message type as a separate argument.
std::string setupHex() {
    vesk::Setup setup;
    setup.set_type(vesk::MEDIA_CODEC_VIDEO_H264_BP);
    return hexOf(setup);
}

// The index is a position in the list of offered configurations, not the number logged in
// brackets: index 0 starts the 1280x720 entry that the log calls resolution[2].
std::string startHex(int session, unsigned int index) {
    vesk::Start start;
    start.set_session_id(session);
    start.set_configuration_index(index);
    return hexOf(start);
}

// A data message body: an 8-byte timestamp, then the payload.
std::string frameHex(const std::string& payload) {
    return "00 00 00 00 00 00 00 2A " + toHex(payload);
}

struct Sent {
    uint16_t type;
    std::string body;
};

// Splits sent messages into a big-endian 16-bit type and the remaining body, so "00 10 08" becomes
// type 0x0010 and a one-byte body. A message needs at least the two type bytes. The casts to
// uint8_t come before the shift because a plain char of 0x80 or more may be negative and would
// fill the upper bits.
std::vector<Sent> parse(const std::vector<std::string>& hex) {
    std::vector<Sent> out;
    for (const std::string& h : hex) {
        const std::string bytes = fromHex(h);
        out.push_back({static_cast<uint16_t>((static_cast<uint8_t>(bytes[0]) << 8) |
                                             static_cast<uint8_t>(bytes[1])),
                       bytes.substr(2)});
    }
    return out;
}

// Keeps the order of sending and skips other message types. The check is an EXPECT because gtest's
// fatal ASSERT cannot be used in a function that returns a value; an acknowledgement that fails to
// parse is reported and still counted.
std::vector<vesk::Ack> acksOf(const std::vector<Sent>& sent) {
    std::vector<vesk::Ack> acks;
    for (const Sent& s : sent) {
        if (s.type != vesk::MEDIA_MESSAGE_ACK) continue;
        acks.emplace_back();
        EXPECT_TRUE(acks.back().ParseFromString(s.body));
    }
    return acks;
}

class LinuxVideoSinkTest : public ::testing::Test {
protected:
    // Call it once at the start of a test, before any delivery. With listeners false the sink gets
    // null for both, yet the connected hook is still installed and still records its event.
    void build(const MiravoSettings& settings, bool listeners = true) {
        sink.reset(new LinuxVideoSink(h.receiver, kService, settings, config,
                                      listeners ? &session : nullptr, listeners ? &video : nullptr,
                                      [this] {
                                          // Counted before the event is recorded, so a test that
                                          // has waited for "connected" reads a count that includes
                                          // this call.
                                          ++connected;
                                          events.add("connected");
                                      }));
        ASSERT_TRUE(sink->init());
        ASSERT_EQ(0, h.open(kService, kChannel));
    }
    // Setup and start of session `id` with the first configuration.
    void startSession(int id) {
        ASSERT_EQ(0, h.deliver(kChannel, vesk::MEDIA_MESSAGE_SETUP, setupHex()));
        ASSERT_EQ(0, h.deliver(kChannel, vesk::MEDIA_MESSAGE_START, startHex(id, 0)));
        h.sent(kChannel);  // Config and the setup's own focus notification.
    }
    // May be called with no sink built or with one that has no endpoint, so TearDown can run it
    // after any test, including one that has already shut down to join the queue.
    void shutdown() {
        if (sink && sink->endpoint() != nullptr) sink->shutdown();
    }
    void TearDown() override { shutdown(); }

    // Members are destroyed in reverse order: the sink goes first, while the listeners, events,
    // counter and configuration it was given still exist, and the log capture goes last. Keep the
    // sink at the end.
    LogCapture log;
    MiravoConfigImpl config;  // Where the chosen video is kept.
    ReceiverHarness h;
    HostEventLog events;
    RecordingVideoListener video{&events};
    RecordingSessionListener session{&events};
    std::atomic<int> connected{0};
    std::unique_ptr<LinuxVideoSink> sink;
};

// The display is 1024x600 and the offered video 1280x720, so cropping leaves margins of 1280 -
// 1024 = 256 and 720 - 600 = 120. Half of each is the offset, 128,60, and the visible part is the
// display size. Without cropping the margins are 0 and the whole video is visible.
TEST_F(LinuxVideoSinkTest, OffersTheFittedResolutionWithMarginsOnlyWhenCropping) {
    struct Case {
        bool cropping;
        uint8_t fps;
        const char* offered;
        const char* started;
        unsigned int widthMargin, heightMargin;
    };
    const Case cases[] = {
        {true, 60,
         "resolution[2](1280 x 720), fps[60], width margin[256], height margin[120], "
         "density[160], depth[1]",
         "video start 0 1280x720 at 128,60 visible 1024x600", 256, 120},
        {false, 30,
         "resolution[2](1280 x 720), fps[30], width margin[0], height margin[0], density[160], "
         "depth[2]",
         "video start 0 1280x720 at 0,0 visible 1280x720", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cropping ? "cropping" : "no cropping");
        ReceiverHarness harness;
        HostEventLog seen;
        RecordingVideoListener listener(&seen);
        MiravoSettings settings;
        settings.mDisplayWidth = 1024;
        settings.mDisplayHeight = 600;
        settings.mCropping = c.cropping;
        settings.mFps = c.fps;
        // The log capture outlives the loop's sinks; without clearing, the 800 x 480 line would be
        // counted twice in the second case.
        log.clear();
        // One configuration for both: the second case must overwrite the first's margins.
        LinuxVideoSink adapter(harness.receiver, kService, settings, config, nullptr, &listener);
        ASSERT_TRUE(adapter.init());
        EXPECT_EQ(1u, log.count(c.offered));
        EXPECT_EQ(1u, log.count("resolution[1](800 x 480)"));
        ASSERT_EQ(2u, adapter.resolutions().size());

        ASSERT_EQ(0, harness.open(kService, kChannel));
        ASSERT_EQ(0, harness.deliver(kChannel, vesk::MEDIA_MESSAGE_SETUP, setupHex()));
        ASSERT_EQ(0, harness.deliver(kChannel, vesk::MEDIA_MESSAGE_START, startHex(5, 0)));
        const MiravoSettings chosen = config.settings();
        EXPECT_EQ(1280u, chosen.mVideoWidth);
        EXPECT_EQ(720u, chosen.mVideoHeight);
        EXPECT_EQ(c.widthMargin, chosen.mVideoWidthMargin);
        EXPECT_EQ(c.heightMargin, chosen.mVideoHeightMargin);
        EXPECT_EQ(std::vector<std::string>{c.started}, seen.events());
        // The fixture's TearDown looks after its own sink member only, so this local one is shut
        // down here, before its harness and listener go out of scope.
        adapter.shutdown();
    }
}

TEST_F(LinuxVideoSinkTest, FramesAndCodecConfigurationKeepThePhonesOrderAndAckFollowsTheCall) {
    build(MiravoSettings());
    startSession(7);

    // The first frame (second data call) holds the work queue until released.
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Counted on the work queue's side. The post-increment gives "cfg1" number 0 and "frm1" number
    // 1, and since one call alone sees 1, the promise is set once; a second set_value would throw.
    std::atomic<int> calls{0};
    video.duringData = [&](const uint8_t*, uint32_t) {
        if (calls++ == 1) {
            entered.set_value();
            released.wait();
        }
    };
    const std::vector<std::string> phone = {"cfg1", "frm1", "frm2", "cfg2", "frm3"};
    for (const std::string& bytes : phone) {
        // The first letter picks the message type: "cfg1" goes out bare, "frm1" behind a
        // timestamp. This local hides the fixture's configuration of the same name inside the
        // loop.
        const bool config = bytes[0] == 'c';
        ASSERT_EQ(0, h.deliver(kChannel,
                               config ? vesk::MEDIA_MESSAGE_CODEC_CONFIG : vesk::MEDIA_MESSAGE_DATA,
                               config ? toHex(bytes) : frameHex(bytes)));
    }
    // Every delivery returned while the host still renders the first frame.
    entered.get_future().wait();
    // By now "cfg1" has been handled and "frm1" is inside the host's call, so this shows that
    // neither a configuration nor an unfinished frame is acknowledged.
    EXPECT_TRUE(acksOf(parse(h.sent(kChannel))).empty());
    EXPECT_EQ(0, connected.load());

    // Taken after the deliveries but before the host's first frame call may return. The lower
    // bound below therefore fails if an acknowledgement carries the time its message arrived.
    const uint64_t before = static_cast<uint64_t>(VeskUtil::MonotonicClock::GetCurrentMonoTimeNs());
    release.set_value();
    // The event text ends in the payload length. All five payloads are 4 bytes long, so the same
    // text is awaited five times.
    ASSERT_TRUE(events.waitFor("video data 4", phone.size()));
    ASSERT_TRUE(events.waitFor("connected"));
    shutdown();  // Joins the work queue: the last acknowledgement is out.
    const uint64_t after = static_cast<uint64_t>(VeskUtil::MonotonicClock::GetCurrentMonoTimeNs());

    EXPECT_EQ(phone, video.data());
    const std::vector<vesk::Ack> acks = acksOf(parse(h.sent(kChannel)));
    // Five messages give three acknowledgements, for frm1, frm2 and frm3; the two configurations
    // get none.
    ASSERT_EQ(3u, acks.size());
    for (const vesk::Ack& ack : acks) {
        EXPECT_EQ(7, ack.session_id());
        EXPECT_EQ(1u, ack.ack());
        ASSERT_EQ(1, ack.receive_timestamp_ns_size());
        EXPECT_GE(ack.receive_timestamp_ns(0), before);
        EXPECT_LE(ack.receive_timestamp_ns(0), after);
    }
    EXPECT_EQ(1, connected.load());  // Once, at the first acknowledged frame.
    EXPECT_EQ(1u, events.count("video stop 0 1280x720 at 0,0 visible 1280x720"));
}

// While the host renders a frame, the phone ignores its window: frames beyond the bound are
// dropped, codec configuration never is. Configurations in a row with no frame queued after
// them are bounded in number and bytes: the newest are kept.
TEST_F(LinuxVideoSinkTest, CodecConfigurationIsQueuedPastTheBoundAndOnlyFramesAreDropped) {
    build(MiravoSettings());
    startSession(3);
    // The host holds "frm0" until the first release, "frm1" until the second.
    std::promise<void> entered[2];
    std::promise<void> release[2];
    std::shared_future<void> released[2] = {release[0].get_future().share(),
                                            release[1].get_future().share()};
    // Blocks by content rather than by call number, so other payloads pass straight through. Each
    // of the two names is sent once, which keeps set_value to one call per promise.
    video.duringData = [&](const uint8_t* data, uint32_t length) {
        const std::string bytes(reinterpret_cast<const char*>(data), length);
        for (int i = 0; i < 2; ++i) {
            if (bytes != "frm" + std::to_string(i)) continue;
            entered[i].set_value();
            released[i].wait();
        }
    };
    std::vector<std::string> expected;
    // The third argument says whether the host should get the payload in the end. Expected
    // payloads are listed in sending order, so the final comparison checks order as well as drops.
    auto send = [&](const std::string& bytes, bool config, bool delivered) {
        if (delivered) expected.push_back(bytes);
        ASSERT_EQ(0, h.deliver(kChannel,
                               config ? vesk::MEDIA_MESSAGE_CODEC_CONFIG : vesk::MEDIA_MESSAGE_DATA,
                               config ? toHex(bytes) : frameHex(bytes)));
    };
    send("cfg0", true, true);
    send("frm0", false, true);
    // Waiting until the host holds "frm0" means it has left the queue, so f101 to f116 fill
    // exactly the 16 places and f117 is the first frame too many.
    entered[0].get_future().wait();
    // The queue holds four times the phone's window of frames.
    for (int i = 1; i <= 16; ++i) send("f" + std::to_string(100 + i), false, true);
    send("f117", false, false);
    send("cfgA", true, true);
    send("f118", false, false);
    send("cfgB", true, true);
    // Two frames, f117 and f118, were dropped, but the line is expected once.
    EXPECT_EQ(1u, log.count("Video work queue full (16 items)"));
    release[0].set_value();
    // Twenty payloads are due: cfg0, frm0, sixteen frames, cfgA and cfgB. Waiting for them empties
    // the queue before the second half.
    ASSERT_TRUE(events.waitFor("video data 4", expected.size()));

    send("frm1", false, true);
    entered[1].get_future().wait();
    // Six configurations in a row exceed the limit of four: run0 and run1 are replaced, run2 to
    // run5 remain.
    for (int i = 0; i < 6; ++i) send("run" + std::to_string(i), true, i >= 2);
    // A queued frame ends the run, so the large configurations that follow are bounded on their
    // own and do not push out run2 to run5.
    send("f200", false, true);
    const std::string big(70 * 1024, 'B');
    const std::string bigger(80 * 1024, 'C');
    send(big, true, false);
    send(bigger, true, true);  // Alone past the byte bound, and still whole.
    send("f201", false, true);
    EXPECT_EQ(2u, log.count("Video codec configurations without a frame after them replaced"));
    release[1].set_value();
    // One less than expected because the 80 KiB configuration is recorded with another length.
    // "f201" comes after it and is the last 4-byte payload, so the large one has been delivered
    // too once the count is reached.
    ASSERT_TRUE(events.waitFor("video data 4", expected.size() - 1));
    shutdown();
    EXPECT_EQ(expected, video.data());
}

TEST_F(LinuxVideoSinkTest, HostGetsTheReceivedBufferItself) {
    build(MiravoSettings());
    startSession(3);
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    video.duringData = [&](const uint8_t*, uint32_t) {
        entered.set_value();
        released.wait();
    };

    // Two type bytes and an eight-byte timestamp precede the payload, which is why its address is
    // taken at offset 10.
    const std::string message = fromHex("00 00 00 00 00 00 00 00 00 01") + "access";
    auto buffer = std::make_shared<IoBuffer>(static_cast<unsigned int>(message.size()));
    std::copy(message.begin(), message.end(), buffer->data);
    const uint8_t* payload = buffer->begin() + 10;
    std::weak_ptr<IoBuffer> held = buffer;
    // Routed straight to the endpoint instead of through deliver(), so that the test knows the
    // buffer and its address.
    ASSERT_EQ(0, sink->endpoint()->routeMessage(kChannel, vesk::MEDIA_MESSAGE_DATA, buffer));
    // Gives up the test's own reference; from here the weak pointer shows whether something else
    // still holds the buffer.
    buffer.reset();

    entered.get_future().wait();
    EXPECT_FALSE(held.expired());  // The work item keeps the frame's buffer.
    release.set_value();
    ASSERT_TRUE(events.waitFor("connected"));
    ASSERT_EQ(1u, video.addresses().size());
    EXPECT_EQ(payload, video.addresses()[0]);
    EXPECT_EQ(std::vector<std::string>{"access"}, video.data());
    shutdown();
    EXPECT_TRUE(held.expired());
}

TEST_F(LinuxVideoSinkTest, VideoFocusIsSentOnlyWhenItChanges) {
    // No session is started, because setup sends a focus notification of its own and the first
    // request here must be the first change.
    build(MiravoSettings());
    auto focusRequest = [](int mode) {
        vesk::VideoFocusRequestNotification request;
        request.set_mode(static_cast<vesk::VideoFocusMode>(mode));
        return hexOf(request);
    };
    // Gives what was sent since the last call, so an empty result means that no notification
    // followed the latest request.
    auto notifications = [&] {
        std::vector<std::string> out;
        for (const Sent& s : parse(h.sent(kChannel))) {
            if (s.type != vesk::MEDIA_MESSAGE_VIDEO_FOCUS_NOTIFICATION) continue;
            vesk::VideoFocusNotification n;
            EXPECT_TRUE(n.ParseFromString(s.body));
            out.push_back(std::to_string(n.focus()) + (n.unsolicited() ? " unsolicited" : ""));
        }
        return out;
    };

    ASSERT_EQ(0, h.deliver(kChannel, vesk::MEDIA_MESSAGE_VIDEO_FOCUS_REQUEST, focusRequest(1)));
    EXPECT_EQ(std::vector<std::string>{"1"}, notifications());
    ASSERT_EQ(0, h.deliver(kChannel, vesk::MEDIA_MESSAGE_VIDEO_FOCUS_REQUEST, focusRequest(1)));
    EXPECT_TRUE(notifications().empty());
    EXPECT_EQ(2u, events.count("video focus 1"));  // The host hears every request.

    sink->setVideoFocus(2, true);
    sink->setVideoFocus(2, true);
    EXPECT_EQ(std::vector<std::string>{"2 unsolicited"}, notifications());
    EXPECT_EQ(1u, log.count("miravo set video focus 1 -> 2, 1"));
}

TEST_F(LinuxVideoSinkTest, WithoutListenersFramesAreStillAcknowledged) {
    build(MiravoSettings(), false);
    startSession(9);
    ASSERT_EQ(0, h.deliver(kChannel, vesk::MEDIA_MESSAGE_CODEC_CONFIG, "00 00 00 01 67"));
    ASSERT_EQ(0, h.deliver(kChannel, vesk::MEDIA_MESSAGE_DATA, frameHex("frame")));
    // No listener records data calls here, so the connected hook is the sign that the frame has
    // been handled.
    ASSERT_TRUE(events.waitFor("connected"));
    shutdown();
    const std::vector<vesk::Ack> acks = acksOf(parse(h.sent(kChannel)));
    ASSERT_EQ(1u, acks.size());
    EXPECT_EQ(9, acks[0].session_id());
}

}  // namespace
