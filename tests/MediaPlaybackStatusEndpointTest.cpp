// Media playback status endpoint through the real router: status and metadata records, the
// action sender and the discovery entry.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "EndpointHarness.h"
#include "MediaPlaybackStatusEndpoint.h"
#include "StatusCallbackRecorders.h"
#include "media_playback_status.pb.h"

namespace {

// Checks a media playback status endpoint by delivering hex bodies through the harness router and
// comparing status codes, recorded callback lines and replies. The fixture connects recording
// callbacks before it attaches the endpoint, and each table row then stands for one incoming
// message. The remaining tests cover the bytes of the outgoing action, messages that arrive with
// no callbacks set, and the discovery entry.
constexpr uint8_t kService = 4;

using Lines = std::vector<std::string>;
const Lines kNone;
const Lines kUnexpected{"00 FF"};

class MediaPlaybackStatusEndpointTest : public ::testing::Test {
protected:
    MediaPlaybackStatusEndpointTest() : playback(kService, &h.router()) {
        playback.setCallbacks(callbacks);
        EXPECT_EQ(h.attach(&playback), 0);
    }

    // Must stay above the endpoint, which is built with a pointer to this harness's router and has
    // to be destroyed before it.
    EndpointHarness h;
    std::shared_ptr<RecordingMediaPlaybackCallbacks> callbacks =
        std::make_shared<RecordingMediaPlaybackCallbacks>();
    MediaPlaybackStatusEndpoint playback;
};

TEST_F(MediaPlaybackStatusEndpointTest, MessagesFromThePhone) {
    // No field is required here, so an empty body is valid and yields state 1 and empty values. A
    // state of 0 or 4 also becomes 1, yet the rest of that message still counts: 28 01 sets the
    // middle flag. Metadata reaches the callback with field 3 ahead of field 2, hence A, C, B from
    // wire order A, B, C.
    const std::vector<EndpointCase> cases = {
        {"empty status: stopped",
         vesk::MEDIA_PLAYBACK_STATUS,
         "",
         0,
         {"status state 1 \"\" value3 0 flags 000"},
         kNone,
         false},
        {"full status",
         vesk::MEDIA_PLAYBACK_STATUS,
         "08 02 12 03 73 72 63 18 2A 20 01 28 00 30 01",
         0,
         {"status state 2 \"src\" value3 42 flags 101"},
         kNone,
         false},
        {"state 0 reads as stopped",
         vesk::MEDIA_PLAYBACK_STATUS,
         "08 00",
         0,
         {"status state 1 \"\" value3 0 flags 000"},
         kNone,
         false},
        {"state 4 reads as stopped",
         vesk::MEDIA_PLAYBACK_STATUS,
         "08 04 28 01",
         0,
         {"status state 1 \"\" value3 0 flags 010"},
         kNone,
         false},
        {"status that does not parse", vesk::MEDIA_PLAYBACK_STATUS, "12 05 41", -253, kNone,
         kUnexpected, true},
        {"metadata: fields 3 and 2 in member order",
         vesk::MEDIA_PLAYBACK_METADATA,
         "0A 01 41 12 01 42 1A 01 43 22 01 44 2A 01 45 30 07 38 FB FF FF FF FF FF FF FF FF 01",
         0,
         {"metadata \"A\" \"C\" \"B\" \"D\" \"E\" value6 7 value7 -5"},
         kNone,
         false},
        {"empty metadata",
         vesk::MEDIA_PLAYBACK_METADATA,
         "",
         0,
         {"metadata \"\" \"\" \"\" \"\" \"\" value6 0 value7 0"},
         kNone,
         false},
        {"metadata that does not parse", vesk::MEDIA_PLAYBACK_METADATA, "FF", -253, kNone,
         kUnexpected, true},
        {"input from the phone", vesk::MEDIA_PLAYBACK_INPUT, "08 01", -253, kNone, kUnexpected,
         false},
        {"unknown type", 0x8004, "", -253, kNone, kUnexpected, false},
    };
    expectCases(h, cases, [this] { return callbacks->take(); });
}

// Action 0 is valid and is written explicitly as 08 00. Action 8 returns -20 before anything is
// queued, which is why three calls leave two messages.
TEST_F(MediaPlaybackStatusEndpointTest, ReportActionBytes) {
    EXPECT_EQ(playback.reportAction(1), 0);
    EXPECT_EQ(playback.reportAction(0), 0);
    EXPECT_EQ(playback.reportAction(8), -20);
    EXPECT_EQ(h.sent(), (Lines{"80 02 08 01", "80 02 08 00"}));
}

TEST(MediaPlaybackStatusEndpointAlone, WithoutCallbacksAndDiscovery) {
    EndpointHarness h;
    MediaPlaybackStatusEndpoint playback(kService, &h.router());
    ASSERT_EQ(h.attach(&playback), 0);
    expectCases(h,
                {{"status", vesk::MEDIA_PLAYBACK_STATUS, "08 02", 0, kNone, kNone, false},
                 {"metadata", vesk::MEDIA_PLAYBACK_METADATA, "0A 01 41", 0, kNone, kNone, false}},
                [] { return Lines(); });
    // Field 1 carries service number 4, and 4A 00 is field 9 as an empty message.
    EXPECT_EQ(h.descriptorHex(), "08 04 4A 00");
}

}  // namespace
