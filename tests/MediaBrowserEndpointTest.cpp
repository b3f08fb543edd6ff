// Media browser endpoint through the real router: node records with their arrays, the two
// senders and the discovery entry.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "EndpointHarness.h"
#include "MediaBrowserEndpoint.h"
#include "StatusCallbackRecorders.h"
#include "media_browser.pb.h"

namespace {

// Drives a media browser endpoint, attached to the harness router, with message bodies written in
// hex and compares the returned status, the lines its callbacks recorded and the bytes sent back.
// The fixture installs recording callbacks before attaching, so the table can check which fields
// reach the host and which arrive as empty defaults. Other tests call the outgoing senders, run
// the endpoint with no callbacks, check its discovery entry and call the static source copy
// without a router.
constexpr uint8_t kService = 11;

using Lines = std::vector<std::string>;
const Lines kNone;
// A message of type 0x00FF with no body; each row below that returns -253 expects it as the reply.
const Lines kUnexpected{"00 FF"};

class MediaBrowserEndpointTest : public ::testing::Test {
protected:
    MediaBrowserEndpointTest() : browser(kService, &h.router()) {
        browser.setCallbacks(callbacks);
        EXPECT_EQ(h.attach(&browser), 0);
    }

    // Declared ahead of the endpoint because members are built in this order and destroyed in
    // reverse: the endpoint holds a pointer to this harness's router from construction on.
    EndpointHarness h;
    std::shared_ptr<RecordingMediaBrowserCallbacks> callbacks =
        std::make_shared<RecordingMediaBrowserCallbacks>();
    MediaBrowserEndpoint browser;
};

TEST_F(MediaBrowserEndpointTest, MessagesFromThePhone) {
    // In the first row 12 0B opens an 11-byte source with s1, S1 and x; the next one, 12 08, has
    // no third text, so an empty one is recorded. A negative int32 takes ten varint bytes, which
    // is how value2 becomes -1, while 80 D0 AC F3 0E gives 4000000000, beyond the int32 range. The
    // last column is true for bodies that fail to parse; a refused type also returns -253 but
    // leaves it false.
    const std::vector<EndpointCase> cases = {
        {"root with two sources in order",
         vesk::MEDIA_ROOT_NODE,
         "0A 01 72 12 0B 0A 02 73 31 12 02 53 31 1A 01 78 12 08 0A 02 73 32 12 02 53 32",
         0,
         {"root \"r\" sources 2 [\"s1\" \"S1\" \"x\"] [\"s2\" \"S2\" \"\"]"},
         kNone,
         false},
        {"root without sources",
         vesk::MEDIA_ROOT_NODE,
         "0A 00",
         0,
         {"root \"\" sources 0"},
         kNone,
         false},
        {"root without text", vesk::MEDIA_ROOT_NODE, "", -253, kNone, kUnexpected, true},
        {"source node with a list",
         vesk::MEDIA_SOURCE_NODE,
         "0A 06 0A 01 73 12 01 53 10 FF FF FF FF FF FF FF FF FF 01 18 04 22 0D 0A 01 6C 10 03 1A "
         "02 74 33 22 02 74 34",
         0,
         {"source [\"s\" \"S\" \"\"] value2 -1 value3 4 lists 1 [\"l\" type 3 \"t3\" \"t4\"]"},
         kNone,
         false},
        {"source node without numbers",
         vesk::MEDIA_SOURCE_NODE,
         "0A 04 0A 00 12 00",
         0,
         {"source [\"\" \"\" \"\"] value2 0 value3 0 lists 0"},
         kNone,
         false},
        {"list without type", vesk::MEDIA_SOURCE_NODE, "0A 04 0A 00 12 00 22 02 0A 00", -253, kNone,
         kUnexpected, true},
        {"list node with two songs",
         vesk::MEDIA_LIST_NODE,
         "0A 05 0A 01 6C 10 02 10 01 18 02 22 0C 0A 01 61 12 01 62 1A 01 63 22 01 64 22 06 0A 01 "
         "65 12 01 66",
         0,
         {"list [\"l\" type 2 \"\" \"\"] value2 1 value3 2 songs 2 [\"a\" \"b\" \"c\" \"d\"] "
          "[\"e\" \"f\" \"\" \"\"]"},
         kNone,
         false},
        {"list node without songs",
         vesk::MEDIA_LIST_NODE,
         "0A 04 0A 00 10 00",
         0,
         {"list [\"\" type 0 \"\" \"\"] value2 0 value3 0 songs 0"},
         kNone,
         false},
        {"list type outside its enum", vesk::MEDIA_LIST_NODE, "0A 04 0A 00 10 06", -253, kNone,
         kUnexpected, true},
        {"song node",
         vesk::MEDIA_SONG_NODE,
         "0A 06 0A 01 61 12 01 62 12 01 6E 18 80 D0 AC F3 0E",
         0,
         {"song [\"a\" \"b\" \"\" \"\"] \"n\" value3 4000000000"},
         kNone,
         false},
        {"song without its second text", vesk::MEDIA_SONG_NODE, "0A 02 0A 00", -253, kNone,
         kUnexpected, true},
        {"get node from the phone", vesk::MEDIA_GET_NODE, "0A 00", -253, kNone, kUnexpected, false},
        {"browse input from the phone", vesk::MEDIA_BROWSE_INPUT, "0A 02 08 05 12 00", -253, kNone,
         kUnexpected, false},
        {"unknown type", 0x8007, "", -253, kNone, kUnexpected, false},
    };
    expectCases(h, cases, [this] { return callbacks->take(); });
}

// Zero and empty arguments are written out, not omitted: 10 00 for the number and 0A 00 for the
// text. Action 5 travels in a nested message, 0A 02 08 05, while action 9 returns -20 and adds
// nothing to the sent list.
TEST_F(MediaBrowserEndpointTest, SendersBytes) {
    EXPECT_EQ(browser.mediaGetNode("", 0, true), 0);
    EXPECT_EQ(browser.mediaGetNode("A", 0xFFFFFFFFu, false), 0);  // Travels as int32 -1.
    EXPECT_EQ(browser.reportAction("", 5), 0);
    EXPECT_EQ(browser.reportAction("", 9), -20);
    EXPECT_EQ(h.sent(), (Lines{"80 05 0A 00 10 00 18 01",
                               "80 05 0A 01 41 10 FF FF FF FF FF FF FF FF FF 01 18 00",
                               "80 06 0A 02 08 05 12 00"}));
}

TEST(MediaBrowserEndpointAlone, WithoutCallbacksAndDiscovery) {
    EndpointHarness h;
    MediaBrowserEndpoint browser(kService, &h.router());
    ASSERT_EQ(h.attach(&browser), 0);
    expectCases(h,
                {{"root", vesk::MEDIA_ROOT_NODE, "0A 00", 0, kNone, kNone, false},
                 {"source", vesk::MEDIA_SOURCE_NODE, "0A 04 0A 00 12 00", 0, kNone, kNone, false},
                 {"list", vesk::MEDIA_LIST_NODE, "0A 04 0A 00 10 00", 0, kNone, kNone, false},
                 {"song", vesk::MEDIA_SONG_NODE, "0A 04 0A 00 12 00", 0, kNone, kNone, false}},
                [] { return Lines(); });
    // 08 0B is field 1 with service number 11; 5A 00 is field 11, present but empty.
    EXPECT_EQ(h.descriptorHex(), "08 0B 5A 00");
}

// Only texts present in the message overwrite the record, so a record reused for a second source
// keeps its earlier text wherever the new source has none.
TEST(MediaBrowserCopies, SourceCopyLeavesAbsentTextsAsTheyWere) {
    vesk::MediaSource source;
    source.set_text_2("two");
    MediaSourceStruct record;
    record.text1 = "kept";
    MediaBrowserEndpoint::copySourceNode(source, &record);
    EXPECT_EQ(record.text1, "kept");
    EXPECT_EQ(record.text2, "two");
    EXPECT_EQ(record.text3, "");
}

}  // namespace
