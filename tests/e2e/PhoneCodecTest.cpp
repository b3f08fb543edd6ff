// The test phone's own frame codec: it is the independent check of the head unit's frame
// layer, so it must itself be right.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FrameCodec.h"
#include "FrameParser.h"
#include "Hex.h"
#include "Reassembler.h"
#include "protos.pb.h"

using namespace testphone;

namespace {

// Encodes one frame into an empty string and returns it as spaced hex, so that a case can be
// compared with readable text. EXPECT rather than ASSERT is needed here: ASSERT cannot be used in
// a function that returns a value.
std::string frameHex(uint8_t channel, uint8_t flags, uint32_t total, const std::string& payload) {
    WireFrame f;
    f.channel = channel;
    f.flags = flags;
    f.totalLength = total;
    f.payload = payload;
    std::string out;
    EXPECT_TRUE(encodeFrame(f, &out));
    return toHex(out);
}

}  // namespace

// A header is the channel, the flags and a two-byte big-endian payload length; a first fragment
// adds a four-byte total that the length does not count. In "first with total", 00 01 is the
// length of the single byte AA and 00 00 8C A0 is 36000.
TEST(PhoneCodec, EncodesHeadersByKind) {
    struct Case {
        const char* name;
        uint8_t channel;
        uint8_t flags;
        uint32_t total;
        std::string payload;
        const char* hex;
    };
    const Case cases[] = {
        {"plain unfragmented", 0, 0x03, 0, fromHex("00 01 00 04 00 03"),
         "00 03 00 06 00 01 00 04 00 03"},
        {"encrypted control", 3, 0x0F, 0, fromHex("00 08 08 00"), "03 0F 00 04 00 08 08 00"},
        // The total is written for FRAG_FIRST only, even when it is 0.
        {"first with total", 5, 0x09, 36000, fromHex("AA"), "05 09 00 01 00 00 8C A0 AA"},
        {"first empty", 1, 0x01, 0, "", "01 01 00 00 00 00 00 00"},
        {"last ignores total", 1, 0x0A, 99, fromHex("BB"), "01 0A 00 01 BB"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(frameHex(c.channel, c.flags, c.total, c.payload), c.hex) << c.name;
    }
    WireFrame tooLong;
    // One byte more than the two-byte length field can hold, whose largest value is 65535.
    tooLong.payload.assign(65536, 'x');
    std::string out = "keep";
    EXPECT_FALSE(encodeFrame(tooLong, &out));
    // A refused frame must leave the output as it was, because encodeFrame appends and the string
    // may already hold earlier frames.
    EXPECT_EQ(out, "keep");
}

// The limit is 16128 bytes per fragment. 16129 gives 16128 and 1; 36000 gives 16128, 16128 and
// 3744; 32256 is exactly two full fragments, with no empty one after them. An empty message yields
// no fragment at all.
TEST(PhoneCodec, SplitsAtTheFragmentSize) {
    struct Case {
        size_t length;
        std::vector<uint8_t> kinds;
        std::vector<size_t> sizes;
        uint32_t firstTotal;
    };
    const Case cases[] = {
        {0, {}, {}, 0},
        {1, {kFragUnfragmented}, {1}, 0},
        {16128, {kFragUnfragmented}, {16128}, 0},
        {16129, {kFragFirst, kFragLast}, {16128, 1}, 16129},
        {36000, {kFragFirst, kFragContinuation, kFragLast}, {16128, 16128, 3744}, 36000},
        {32256, {kFragFirst, kFragLast}, {16128, 16128}, 32256},
    };
    for (const Case& c : cases) {
        std::string message(c.length, '\0');
        // Neighbouring bytes differ, so a byte lost or doubled at a cut shows up when the pieces
        // are joined and compared.
        for (size_t i = 0; i < c.length; ++i) message[i] = static_cast<char>(i * 7);
        const std::vector<Fragment> fragments = splitMessage(message);
        ASSERT_EQ(fragments.size(), c.kinds.size()) << c.length;
        std::string joined;
        for (size_t i = 0; i < fragments.size(); ++i) {
            EXPECT_EQ(fragments[i].kind, c.kinds[i]) << c.length << " #" << i;
            EXPECT_EQ(fragments[i].bytes.size(), c.sizes[i]) << c.length << " #" << i;
            // Only the first of several fragments carries the total. A message that fits in one
            // fragment has 0 there, as the receiver needs no announcement.
            EXPECT_EQ(fragments[i].totalLength, i == 0 ? c.firstTotal : 0u) << c.length;
            joined += fragments[i].bytes;
        }
        EXPECT_EQ(joined, message);
    }
}

// The type goes in front as two big-endian bytes, then the serialized body. Missing required
// fields must not make the call fail: the first message is just 00 07.
TEST(PhoneCodec, TypedMessageKeepsPartialBodies) {
    vesk::ChannelOpenRequest request;  // Both fields required, neither set.
    EXPECT_EQ(toHex(typedMessage(7, request)), "00 07");
    request.set_priority(-1);
    request.set_service_id(3);
    // 08 is the tag of field 1, and its 01 is -1 in zigzag form; 10 is the tag of field 2,
    // followed by 3.
    EXPECT_EQ(toHex(typedMessage(7, request)), "00 07 08 01 10 03");
}

// Each case feeds its whole input at once, takes the expected frames, then calls next once more to
// see how the rest is judged. Good frames ahead of a bad one must still come out first.
TEST(PhoneFrameParser, CutsTheStream) {
    struct Expected {
        uint8_t channel;
        uint8_t flags;
        uint32_t total;
        const char* payload;
    };
    struct Case {
        const char* name;
        const char* input;
        std::vector<Expected> frames;
        const char* error;  // Substring of the error after the frames; nullptr: none.
    };
    // The total may be at most 1 << 24, which is 16777216: 01 00 00 00 passes and 01 00 00 01 is
    // refused. A first fragment may be empty, an unfragmented frame may not. Input that stops
    // inside a header, or after 4 of 5 payload bytes, is no error but a wait for more.
    const Case cases[] = {
        {"two frames", "00 03 00 02 00 FF 02 0B 00 01 AA", {{0, 0x03, 0, "00 FF"}, {2, 0x0B, 0, "AA"}},
         nullptr},
        {"first fragment with total", "04 09 00 02 00 01 00 00 11 22", {{4, 0x09, 65536, "11 22"}},
         nullptr},
        {"first of length 0", "04 01 00 00 00 00 00 00", {{4, 0x01, 0, ""}}, nullptr},
        {"largest total accepted", "01 01 00 01 01 00 00 00 AB", {{1, 0x01, 1u << 24, "AB"}},
         nullptr},
        {"total too big", "01 01 00 01 01 00 00 01 AB", {}, "announced total too big: 16777217"},
        {"empty unfragmented frame", "00 03 00 01 7F 06 0B 00 00", {{0, 0x03, 0, "7F"}},
         "empty frame on channel 6"},
        {"reserved flag bits", "00 13 00 01 7F", {}, "reserved flag bits"},
        {"incomplete header", "00 03 00", {}, nullptr},
        {"incomplete payload", "00 03 00 05 01 02 03 04", {}, nullptr},
    };
    for (const Case& c : cases) {
        FrameParser parser;
        const std::string bytes = fromHex(c.input);
        parser.feed(bytes.data(), bytes.size());
        WireFrame frame;
        std::string error;
        for (const Expected& e : c.frames) {
            // ASSERT, because after one missing frame the remaining comparisons would look at the
            // wrong data.
            ASSERT_EQ(parser.next(&frame, &error), FrameParser::Result::Frame) << c.name;
            EXPECT_EQ(frame.channel, e.channel) << c.name;
            EXPECT_EQ(frame.flags, e.flags) << c.name;
            EXPECT_EQ(frame.totalLength, e.total) << c.name;
            EXPECT_EQ(toHex(frame.payload), e.payload) << c.name;
        }
        const FrameParser::Result last = parser.next(&frame, &error);
        if (c.error != nullptr) {
            EXPECT_EQ(last, FrameParser::Result::Error) << c.name;
            EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
            // An error sticks.
            EXPECT_EQ(parser.next(&frame, &error), FrameParser::Result::Error) << c.name;
        } else {
            EXPECT_EQ(last, FrameParser::Result::NeedMore) << c.name;
        }
    }
}

// Feeding single bytes makes the stream break at every possible place, inside the length and the
// total as well as inside payloads.
TEST(PhoneFrameParser, AcceptsTheStreamOneByteAtATime) {
    std::string stream;
    std::vector<std::string> payloads;
    for (int i = 0; i < 20; ++i) {
        WireFrame f;
        f.channel = static_cast<uint8_t>(i);
        // Alternates headers of 4 and 8 bytes. The total set below is written for the odd frames
        // only.
        f.flags = i % 2 == 0 ? kFragUnfragmented : kFragFirst;
        f.totalLength = static_cast<uint32_t>(i * 1000);
        // Lengths run from 1 to 1844. The added 1 keeps frame 0 from being empty, which the parser
        // would refuse for an unfragmented frame.
        f.payload.assign(static_cast<size_t>(i * 97 + 1), static_cast<char>(i));
        payloads.push_back(f.payload);
        ASSERT_TRUE(encodeFrame(f, &stream));
    }
    FrameParser parser;
    WireFrame frame;
    std::string error;
    size_t got = 0;
    for (char byte : stream) {
        parser.feed(&byte, 1);
        while (parser.next(&frame, &error) == FrameParser::Result::Frame) {
            // The channel was set to the frame's index, so it also proves that no frame was
            // skipped or delivered twice.
            EXPECT_EQ(frame.channel, got);
            EXPECT_EQ(frame.payload, payloads[got]);
            ++got;
        }
    }
    EXPECT_EQ(got, payloads.size());
    // Once the last frame is taken, no byte may be left behind in the parser.
    EXPECT_EQ(parser.buffered(), 0u);
}

// Feeds fragments step by step and checks the result of each, so an error must appear at the exact
// fragment that causes it and not later.
TEST(PhoneReassembler, JoinsAndChecksFragments) {
    struct Step {
        uint8_t kind;
        uint32_t total;
        size_t bytes;
        Reassembler::Result result;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        const char* error;  // Of the last step when it fails.
    };
    using R = Reassembler::Result;
    // The sums are checked against the announced total: 16128 + 101 = 16229 is over 16228 and
    // fails at the continuation, while 16128 + 100 = 16228 falls short of 25000 and fails at the
    // last fragment. The upper limit for a total is 1 << 24, the same as in the parser.
    const Case cases[] = {
        {"unfragmented", {{kFragUnfragmented, 0, 5, R::Message}}, nullptr},
        {"first, continuation, last",
         {{kFragFirst, 36000, 16128, R::Incomplete},
          {kFragContinuation, 0, 16128, R::Incomplete},
          {kFragLast, 0, 3744, R::Message}},
         nullptr},
        {"last without first", {{kFragLast, 0, 10, R::Error}}, "last fragment without a first"},
        {"continuation without first", {{kFragContinuation, 0, 10, R::Error}},
         "continuation fragment without a first"},
        {"second first", {{kFragFirst, 100, 10, R::Incomplete}, {kFragFirst, 100, 10, R::Error}},
         "first fragment inside"},
        {"unfragmented inside", {{kFragFirst, 100, 10, R::Incomplete}, {kFragUnfragmented, 0, 10, R::Error}},
         "unfragmented frame inside"},
        // Refused on arrival, before any LAST.
        {"total exceeded by a continuation",
         {{kFragFirst, 16228, 16128, R::Incomplete}, {kFragContinuation, 0, 101, R::Error}},
         "exceed the announced total 16228"},
        {"total not reached at last",
         {{kFragFirst, 25000, 16128, R::Incomplete}, {kFragLast, 0, 100, R::Error}},
         "message of 16228 bytes, announced 25000"},
        {"first larger than total", {{kFragFirst, 5, 6, R::Error}}, "larger than its total"},
        {"total too big", {{kFragFirst, (1u << 24) + 1, 1, R::Error}}, "too big"},
    };
    for (const Case& c : cases) {
        Reassembler reassembler;
        std::string expectedMessage;
        std::string message;
        std::string error;
        R result = R::Incomplete;
        uint8_t fill = 1;
        for (const Step& s : c.steps) {
            // Each step gets its own fill byte, so fragments joined in the wrong order or left out
            // change the message.
            const std::string bytes(s.bytes, static_cast<char>(fill++));
            expectedMessage += bytes;
            result = reassembler.add(s.kind, s.total, bytes, &message, &error);
            EXPECT_EQ(result, s.result) << c.name;
        }
        if (c.error != nullptr) {
            EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
            // The partial message has to be dropped together with the error, otherwise the fresh
            // unfragmented message below would count as arriving inside it.
            EXPECT_FALSE(reassembler.inProgress()) << c.name;
            // After an error the channel starts afresh.
            EXPECT_EQ(reassembler.add(kFragUnfragmented, 0, "ab", &message, &error), R::Message);
        } else {
            EXPECT_EQ(message, expectedMessage) << c.name;
        }
    }
}
