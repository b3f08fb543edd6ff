// Audio sink through the real router: setup asked of every callback object, selection of
// the callback object at start, blocks and codec configuration to the current object,
// the general configuration reply, underflow notification, discovery entry.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "AudioSink.h"
#include "EndpointWire.h"
#include "Hex.h"
#include "LogCapture.h"
#include "RecordingChannelManager.h"
#include "media.pb.h"
#include "protos.pb.h"

namespace {

// The service id shows up in the discovery bytes as "08 03"; the channel is where messages are fed
// in and replies are collected.
constexpr uint8_t kService = 3;
constexpr uint8_t kChannel = 5;

using Hexes = std::vector<std::string>;

// Records every call, prefixed with its name, into a log shared by several objects.
class RecordingAudioCallbacks : public IAudioSinkCallbacks {
public:
    // Keeps only the pointer to the log, so the vector must outlive the calls made on this object.
    RecordingAudioCallbacks(std::string name, std::vector<std::string>* events)
        : mName(std::move(name)), mEvents(events) {}

    // No expected list contains "byte form", so a block arriving through this overload instead of
    // the shared-buffer one makes the comparison fail.
    void dataAvailableCallback(int, uint64_t, unsigned char*, unsigned int) override {
        add("byte form");
    }
    void dataAvailableCallback(int sessionId, uint64_t timestamp,
                               const std::shared_ptr<IoBuffer>& buffer, unsigned char* data,
                               unsigned int length) override {
        // Takes a share of the buffer, so the pointers can still be compared after routing has
        // finished.
        lastBuffer = buffer;
        lastData = data;
        add("data " + std::to_string(sessionId) + " " + std::to_string(timestamp) + " [" +
            toHex(data, length) + "]");
    }
    int codecConfigCallback(unsigned char* data, unsigned int length) override {
        add("codec [" + toHex(data, length) + "]");
        return 0;
    }
    int setupCallback(int codecType) override {
        add("setup " + std::to_string(codecType));
        return setupResult;
    }
    void playbackStartCallback(int sessionId) override { add("start " + std::to_string(sessionId)); }
    void playbackStopCallback(int sessionId) override { add("stop " + std::to_string(sessionId)); }

    int setupResult = 0;                   // setupCallback's answer.
    std::shared_ptr<IoBuffer> lastBuffer;  // Buffer of the last block.
    unsigned char* lastData = nullptr;     // Its data pointer.

private:
    // One log with name prefixes shows the order of calls across objects, which separate logs
    // would lose.
    void add(const std::string& event) { mEvents->push_back(mName + ": " + event); }

    const std::string mName;             // Prefix of this object's events.
    std::vector<std::string>* mEvents;   // Unowned; shared log.
};

// An audio sink as the head unit builds it (PCM media stream, max unacked 4096, one
// configuration and one callback object), its channel open.
class AudioSinkTest : public ::testing::Test {
protected:
    // Uses EXPECT because the ASSERT macros return from the function, which a constructor doesn't
    // allow. addSupportedConfiguration returns the index of the new entry, so 0 is the first one.
    // The channel is opened last, once the sink is fully configured.
    AudioSinkTest() : sink(kService, &h.router) {
        EXPECT_EQ(0, sink.setCodecType(vesk::MEDIA_CODEC_AUDIO_PCM));
        EXPECT_EQ(0, sink.setStreamType(vesk::AUDIO_STREAM_MEDIA));
        sink.setMaxUnacked(4096);
        EXPECT_EQ(0, sink.addSupportedConfiguration(48000, 16, 2));
        EXPECT_TRUE(sink.addCallbacks(first));
        EXPECT_EQ(0, h.openEndpoint(&sink, kChannel));
    }

    // Goes through the router as a peer's message would, so the result is what the router returns
    // after handling the sink's status.
    int deliver(uint16_t type, const std::string& bodyHex) {
        return feedBytes(&h.router, kChannel, typedHex(type, bodyHex));
    }
    // The index is unsigned on the wire, so a case for -1 passes 0xFFFFFFFF.
    int start(int32_t session, uint32_t index) {
        vesk::Start s;
        s.set_session_id(session);
        s.set_configuration_index(index);
        return feedMessage(&h.router, kChannel, vesk::MEDIA_MESSAGE_START, s);
    }
    std::vector<std::string> sent() const { return h.channels.sentHex(kChannel); }
    // Clears replies and events together, so the next step is judged alone; the sink's own state,
    // such as session and current object, carries over.
    void forget() {
        h.channels.clearSent();
        events.clear();
    }

    // Declaration order matters: first takes the address of events and sink takes the router
    // inside h. Members are destroyed in reverse, so the sink goes before both.
    RouterHarness h;
    std::vector<std::string> events;
    std::shared_ptr<RecordingAudioCallbacks> first =
        std::make_shared<RecordingAudioCallbacks>("first", &events);
    AudioSink sink;
};

TEST_F(AudioSinkTest, SetupAcceptedRepliesWithEveryConfiguration) {
    // Config {READY, max_unacked 4096, index 0}; no focus notification on audio.
    EXPECT_EQ(0, deliver(vesk::MEDIA_MESSAGE_SETUP, "08 01"));
    // After the type 80 03 come status 2, then max_unacked as the varint 80 20, which is 0x20 *
    // 128 = 4096, then index 0.
    EXPECT_EQ(Hexes{"80 03 08 02 10 80 20 18 00"}, sent());
    EXPECT_EQ(Hexes{"first: setup 1"}, events);
    // The setup's codec is neither compared with the offered one nor stored.
    forget();
    EXPECT_EQ(0, deliver(vesk::MEDIA_MESSAGE_SETUP, "08 03"));
    EXPECT_EQ(Hexes{"80 03 08 02 10 80 20 18 00"}, sent());
    EXPECT_EQ(vesk::MEDIA_CODEC_AUDIO_PCM, sink.codecType());
}

TEST(AudioSinkSetupTest, FirstRefusingObjectEndsTheSetup) {
    RouterHarness h;
    AudioSink sink(kService, &h.router);
    std::vector<std::string> events;
    auto a = std::make_shared<RecordingAudioCallbacks>("a", &events);
    auto b = std::make_shared<RecordingAudioCallbacks>("b", &events);
    auto c = std::make_shared<RecordingAudioCallbacks>("c", &events);
    // A nonzero answer refuses. The 5 itself isn't passed on: the result below is the mismatch
    // status. Object c, which would accept, is not asked after b.
    b->setupResult = 5;
    for (auto& cb : {a, b, c}) ASSERT_TRUE(sink.addCallbacks(cb));
    ASSERT_EQ(0, h.openEndpoint(&sink, kChannel));
    // -8 goes back through the router without a reply.
    EXPECT_EQ(vesk::STATUS_MEDIA_CONFIG_MISMATCH,
              feedBytes(&h.router, kChannel, typedHex(vesk::MEDIA_MESSAGE_SETUP, "08 01")));
    EXPECT_EQ((Hexes{"a: setup 1", "b: setup 1"}), events);
    EXPECT_EQ(Hexes{}, h.channels.sentHex(kChannel));
}

TEST(AudioSinkSetupTest, SinkWithoutCallbackObjectsAcceptsAndConfigHasNoIndex) {
    RouterHarness h;
    AudioSink sink(kService, &h.router);
    ASSERT_EQ(0, h.openEndpoint(&sink, kChannel));
    EXPECT_EQ(0, feedBytes(&h.router, kChannel, typedHex(vesk::MEDIA_MESSAGE_SETUP, "08 04")));
    // max_unacked was not set and goes out as 0. With no configuration there is no index field at
    // all.
    EXPECT_EQ(Hexes{"80 03 08 02 10 00"}, h.channels.sentHex(kChannel));
}

// No callback object for the current index: codec configuration and data are dropped
// without a log line, a start is refused with -7, a stop reaches nobody.
TEST(AudioSinkSetupTest, SinkWithoutCallbackObjectsDropsEverythingElse) {
    RouterHarness h;
    AudioSink sink(kService, &h.router);
    // The sink does have configuration 0, so the drops and the refusal below come from the absent
    // callback object, not from a bad index.
    ASSERT_EQ(0, sink.addSupportedConfiguration(48000, 16, 2));
    ASSERT_EQ(0, h.openEndpoint(&sink, kChannel));
    // Capture begins after the channel is open, so only lines written while handling the following
    // messages count.
    LogCapture log;
    EXPECT_EQ(0, feedBytes(&h.router, kChannel, typedHex(vesk::MEDIA_MESSAGE_CODEC_CONFIG, "AB")));
    EXPECT_EQ(0, feedBytes(&h.router, kChannel,
                           typedHex(vesk::MEDIA_MESSAGE_DATA, "00 00 00 00 00 00 00 01 55")));
    EXPECT_EQ(0, feedBytes(&h.router, kChannel, typedHex(vesk::MEDIA_MESSAGE_STOP, "")));
    EXPECT_EQ(Hexes{}, h.channels.sentHex(kChannel));
    // Checked before the start, so the expectation of silence covers only the codec configuration,
    // data and stop.
    EXPECT_EQ(0u, log.lines().size());
    // Session 2, index 0. The router's result is 0 although the sink refuses, because the refusal
    // is answered with the reply 0F FF.
    EXPECT_EQ(0, feedBytes(&h.router, kChannel, typedHex(vesk::MEDIA_MESSAGE_START, "08 02 10 00")));
    EXPECT_EQ(Hexes{"0F FF"}, h.channels.sentHex(kChannel));
    // The session id is stored even though the start was refused.
    EXPECT_EQ(2, sink.sessionId());
}

TEST_F(AudioSinkTest, StartSelectsTheCallbackObjectOrIsRefused) {
    EXPECT_EQ(0, start(7, 0));
    EXPECT_EQ(Hexes{"first: start 7"}, events);
    struct Case {
        const char* name;
        uint32_t index;
    };
    // Only index 0 has a callback object. 1 is the first index past the end, and 0xFFFFFFFF must
    // not be taken as an offset of -1.
    const Case refused[] = {{"index 1", 1}, {"index -1", 0xFFFFFFFFu}};
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        forget();
        // -7: the router answers with its internal-error reply.
        EXPECT_EQ(0, start(8, c.index));
        EXPECT_EQ(Hexes{"0F FF"}, sent());
        EXPECT_EQ(Hexes{}, events);
        // The new session id replaces 7 even on refusal, while the callback object chosen by the
        // first start stays current.
        EXPECT_EQ(8, sink.sessionId());
    }
    // The stop reports the refused start's session id, to the still current object.
    forget();
    EXPECT_EQ(0, deliver(vesk::MEDIA_MESSAGE_STOP, ""));
    EXPECT_EQ(Hexes{"first: stop 8"}, events);
}

TEST(AudioSinkSelectionTest, CurrentObjectGetsEverythingAndSurvivesAStop) {
    RouterHarness h;
    AudioSink sink(kService, &h.router);
    std::vector<std::string> events;
    auto a = std::make_shared<RecordingAudioCallbacks>("a", &events);
    auto b = std::make_shared<RecordingAudioCallbacks>("b", &events);
    ASSERT_EQ(0, sink.addSupportedConfiguration(48000, 16, 2));
    ASSERT_EQ(1, sink.addSupportedConfiguration(16000, 16, 1));
    // Callback objects are matched to indexes by order of addition, so a is index 0 and b is index
    // 1.
    ASSERT_TRUE(sink.addCallbacks(a));
    ASSERT_TRUE(sink.addCallbacks(b));
    ASSERT_EQ(0, h.openEndpoint(&sink, kChannel));
    auto feed = [&](uint16_t type, const std::string& body) {
        return feedBytes(&h.router, kChannel, typedHex(type, body));
    };
    // Before any start: the first object, session -1.
    EXPECT_EQ(0, feed(vesk::MEDIA_MESSAGE_DATA, "00 00 00 00 00 00 00 02 10"));
    // Session 3, index 1: from here on b is current, and a is called only for the setup.
    EXPECT_EQ(0, feed(vesk::MEDIA_MESSAGE_START, "08 03 10 01"));
    EXPECT_EQ(0, feed(vesk::MEDIA_MESSAGE_CODEC_CONFIG, "AB"));
    EXPECT_EQ(0, feed(vesk::MEDIA_MESSAGE_DATA, "00 00 00 00 00 00 00 03 20 21"));
    EXPECT_EQ(0, feed(vesk::MEDIA_MESSAGE_STOP, ""));
    // A setup asks both objects but leaves the selection alone, and neither it nor the stop resets
    // the session. The block after it therefore still goes to b with session 3.
    EXPECT_EQ(0, feed(vesk::MEDIA_MESSAGE_SETUP, "08 01"));
    // The body is just the 8-byte timestamp, so the block arrives with no data and is recorded as
    // "[]".
    EXPECT_EQ(0, feed(vesk::MEDIA_MESSAGE_DATA, "00 00 00 00 00 00 00 04"));
    const Hexes expected = {
        "a: data -1 2 [10]",
        "b: start 3",
        "b: codec [AB]",
        "b: data 3 3 [20 21]",
        "b: stop 3",
        "a: setup 1", "b: setup 1",
        "b: data 3 4 []",
    };
    EXPECT_EQ(expected, events);
    // The setup is the only message here that draws a reply. It lists indexes 0 and 1, and
    // max_unacked is 0 because it was not set.
    EXPECT_EQ((Hexes{"80 03 08 02 10 00 18 00 18 01"}), h.channels.sentHex(kChannel));
}

TEST_F(AudioSinkTest, DataLengthsAndTimestamp) {
    LogCapture log;
    struct Case {
        const char* name;
        const char* body;
        int result;
        Hexes events;
    };
    // The timestamp takes the first 8 bytes, high byte first: 01 00 at the end gives 256. With the
    // top bit set, 80 ... 01 is 2^63 + 1 = 9223372036854775809, which a signed type would turn
    // negative. Seven bytes can't hold a timestamp, so that message fails before reaching a
    // callback.
    const Case cases[] = {
        {"8 bytes", "00 00 00 00 00 00 01 00", 0, {"first: data -1 256 []"}},
        {"most significant first", "80 00 00 00 00 00 00 01 55", 0,
         {"first: data -1 9223372036854775809 [55]"}},
        {"7 bytes", "00 00 00 00 00 00 01", vesk::STATUS_FRAMING_ERROR, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        forget();
        EXPECT_EQ(c.result, deliver(vesk::MEDIA_MESSAGE_DATA, c.body));
        EXPECT_EQ(c.events, events);
        EXPECT_EQ(Hexes{}, sent());
    }
    // Just the 7-byte case logs; the reported length is that of the body without the message type.
    EXPECT_EQ(1u, log.count("Framing error: message size too small, len=7"));
}

TEST_F(AudioSinkTest, BlockIsHandedInsideTheRoutedBuffer) {
    // 2 bytes of type, 8 of timestamp and 4 of audio make 14.
    auto buffer = std::make_shared<IoBuffer>(14);
    const std::string bytes = fromHex("00 00 00 00 00 00 00 00 00 09 01 02 03 04");
    std::memcpy(buffer->data, bytes.data(), bytes.size());
    EXPECT_EQ(0, h.router.routeMessage(kChannel, buffer));
    // Comparing addresses rather than contents proves that the block was not copied: the callback
    // gets the same buffer, with data pointing 2 + 8 = 10 bytes into it, past type and timestamp.
    EXPECT_EQ(buffer.get(), first->lastBuffer.get());
    EXPECT_EQ(buffer->data + 10, first->lastData);
}

TEST_F(AudioSinkTest, VideoMessagesAreUnexpectedOnAnAudioChannel) {
    const std::string messages[] = {
        typedHex(vesk::MEDIA_MESSAGE_VIDEO_FOCUS_REQUEST, "10 01"),
        typedHex(vesk::MEDIA_MESSAGE_UPDATE_UI_CONFIG_REPLY, ""),
        typedHex(vesk::MEDIA_MESSAGE_ACTION_TAKEN_NOTIFICATION, "08 01"),
        typedHex(vesk::MEDIA_MESSAGE_MICROPHONE_REQUEST, "08 01"),
    };
    for (const std::string& bytes : messages) {
        SCOPED_TRACE(toHex(bytes));
        forget();
        // The router returns 0 here too; the rejection shows only as the reply 00 FF, and no
        // callback object hears of the message.
        EXPECT_EQ(0, feedBytes(&h.router, kChannel, bytes));
        EXPECT_EQ(Hexes{"00 FF"}, sent());
        EXPECT_EQ(Hexes{}, events);
    }
}

TEST_F(AudioSinkTest, UnderflowNotification) {
    sink.sendUnderflowNotification(7);
    sink.sendUnderflowNotification(-1);
    // A negative int32 is sign-extended to 64 bits before varint encoding, so -1 takes ten bytes:
    // nine FF and a final 01.
    EXPECT_EQ((Hexes{"80 0B 08 07", "80 0B 08 FF FF FF FF FF FF FF FF FF 01"}), sent());
    ASSERT_EQ(0, closeChannelThroughRouter(&h.router, kChannel));
    forget();
    // On a closed channel the notification is dropped. The check looks at what was sent on every
    // channel, not just this one.
    sink.sendUnderflowNotification(7);
    EXPECT_EQ(0u, h.channels.sent().size());
}

TEST_F(AudioSinkTest, DiscoveryEntry) {
    vesk::ServiceDiscoveryResponse response;
    sink.addDiscoveryInfo(&response);
    ASSERT_EQ(1, response.services_size());
    // id 3, media sink {PCM, MEDIA, {48000, 16, 2}}.
    EXPECT_EQ("08 03 1A 0E 08 01 10 03 1A 08 08 80 F7 02 10 10 18 02",
              toHex(response.services(0).SerializeAsString()));

    ASSERT_EQ(1, sink.addSupportedConfiguration(16000, 16, 1));
    // A fresh response, because the call adds a service entry to the one it is given. The second
    // configuration adds 9 bytes, so the length grows from 14 to 23 (0x17), and 80 7D is 125 * 128
    // = 16000.
    vesk::ServiceDiscoveryResponse two;
    sink.addDiscoveryInfo(&two);
    EXPECT_EQ("08 03 1A 17 08 01 10 03 1A 08 08 80 F7 02 10 10 18 02 1A 07 08 80 7D 10 10 18 01",
              toHex(two.services(0).SerializeAsString()));
}

TEST(AudioSinkHostInputTest, EnumsAndCallbacksFromTheOwnerAreChecked) {
    RouterHarness h;
    AudioSink sink(kService, &h.router);
    LogCapture log;
    // 0 and 8 fall outside the accepted codecs, 0 and 5 outside the accepted stream types. Each
    // bad value gets -20 and leaves the setting unset, which the discovery check further down
    // depends on.
    EXPECT_EQ(-20, sink.setCodecType(0));
    EXPECT_EQ(-20, sink.setCodecType(8));
    EXPECT_EQ(-20, sink.setStreamType(0));
    EXPECT_EQ(-20, sink.setStreamType(5));
    EXPECT_FALSE(sink.addCallbacks(nullptr));
    // One line for each of the five rejected calls above.
    EXPECT_EQ(5u, log.lines().size());
    // Never set: discovery leaves both fields absent instead of passing 0 to their setters.
    ASSERT_EQ(0, sink.addSupportedConfiguration(8000, 8, 1));
    vesk::ServiceDiscoveryResponse response;
    // Without codec and stream type the sink body holds just the configuration: 9 bytes, with the
    // rate C0 3E = 64 + 62 * 128 = 8000.
    sink.addDiscoveryInfo(&response);
    EXPECT_EQ("08 03 1A 09 1A 07 08 C0 3E 10 08 18 01",
              toHex(response.services(0).SerializeAsString()));

    ASSERT_EQ(0, h.openEndpoint(&sink, kChannel));
    // Status values 0 and 3 are not sent, even on an open channel. STATUS_WAIT, which is 1 on the
    // wire, goes out normally.
    sink.sendConfig(0);
    sink.sendConfig(3);
    EXPECT_EQ(Hexes{}, h.channels.sentHex(kChannel));
    sink.sendConfig(vesk::Config::STATUS_WAIT);
    EXPECT_EQ(Hexes{"80 03 08 01 10 00 18 00"}, h.channels.sentHex(kChannel));
}

TEST(AudioSinkConfigTest, AllowedListGeneralForm) {
    RouterHarness h;
    AudioSink sink(kService, &h.router);
    ASSERT_EQ(0, h.openEndpoint(&sink, kChannel));
    // No configurations, empty allowed list: status and max_unacked only.
    sink.sendConfig(vesk::Config::STATUS_READY);
    ASSERT_EQ(0, sink.addSupportedConfiguration(48000, 16, 2));
    ASSERT_EQ(1, sink.addSupportedConfiguration(16000, 16, 1));
    // One array serves all the calls: the first two entries are a valid list with a duplicate, and
    // the last two end in index 2, which is out of range for two configurations.
    const unsigned int dup[] = {1, 1, 2};
    EXPECT_FALSE(sink.resetAllowedConfigurations(dup, 3));      // count 3 > 2
    EXPECT_FALSE(sink.resetAllowedConfigurations(dup + 1, 2));  // index 2
    EXPECT_TRUE(sink.resetAllowedConfigurations(dup, 2));       // duplicates stay
    sink.sendConfig(vesk::Config::STATUS_READY);
    // A count of 0 empties the list, and an empty list means that all configurations are offered,
    // not none.
    EXPECT_TRUE(sink.resetAllowedConfigurations(dup, 0));
    sink.sendConfig(vesk::Config::STATUS_READY);
    // The first reply dates from before the configurations were added and has no index. The second
    // repeats index 1 as the list does, and the third names 0 and 1 after the list was emptied.
    EXPECT_EQ((Hexes{"80 03 08 02 10 00", "80 03 08 02 10 00 18 01 18 01",
                     "80 03 08 02 10 00 18 00 18 01"}),
              h.channels.sentHex(kChannel));
}

}  // namespace
