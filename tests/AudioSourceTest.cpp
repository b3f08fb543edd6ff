// Microphone source through the real router: requests and responses, acknowledgements,
// data framing, advertised format.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AudioSource.h"
#include "AudioSourceCallbackDoubles.h"
#include "EndpointWire.h"
#include "Hex.h"
#include "LogCapture.h"
#include "RecordingChannelManager.h"
#include "media.pb.h"
#include "protos.pb.h"

namespace {

// Drives a microphone source through a real router that sits on a recording channel manager, and
// compares the wire bytes in hex and the events noted by the host callbacks. Incoming cases build
// a message from a type and a body, feed it on kChannel and then read both records; outgoing cases
// call the source directly. Cases in one test share the fixture, so their loops clear the records
// first. The last test builds its own source because it needs one without callbacks.
constexpr uint8_t kService = 6;
constexpr uint8_t kChannel = 7;

using Hexes = std::vector<std::string>;

// The microphone source as the head unit builds it (PCM, 16000 Hz, 16 bits, mono).
class AudioSourceTest : public ::testing::Test {
protected:
    // The source takes the address of h.router, so h must be declared before it: members are built
    // in declaration order and destroyed in reverse. The open is checked with EXPECT because
    // ASSERT returns from the function, which a constructor does not allow.
    AudioSourceTest() : source(kService, &h.router) {
        source.setCallbacks(callbacks);
        source.setConfig(16000, 16, 1);
        EXPECT_EQ(0, h.openEndpoint(&source, kChannel));
    }

    // Returns the router's result, which is 0 even when the message was refused. A refusal has to
    // be read from sent(), as 00 FF or 0F FF.
    int deliver(uint16_t type, const std::string& bodyHex) {
        return feedBytes(&h.router, kChannel, typedHex(type, bodyHex));
    }
    std::vector<std::string> sent() const { return h.channels.sentHex(kChannel); }
    // The checks compare whole lists, so leftovers of an earlier case would fail the next one. The
    // result set in callbacks->requestResult is kept.
    void forget() {
        h.channels.clearSent();
        callbacks->events.clear();
    }

    RouterHarness h;
    std::shared_ptr<RecordingAudioSourceCallbacks> callbacks =
        std::make_shared<RecordingAudioSourceCallbacks>();
    AudioSource source;
};

TEST_F(AudioSourceTest, RequestReachesTheHostAndIsAnswered) {
    struct Case {
        const char* name;
        const char* body;  // vesk.MicrophoneRequest
        // Zero or more becomes the session id, a negative value becomes the status: 5 is answered
        // with 10 05, -7 with 08 F9 ... 01 and no field 2.
        int callbackResult;
        // One digit each for open and the two flags, then the maximum. Body 08 01 10 01 20 03 sets
        // fields 1, 2 and 4, which gives "request 110 3".
        const char* event;
        Hexes sent;
    };
    // Negative numbers travel as varints sign-extended to 64 bits, hence ten bytes: -5 is FB,
    // eight times FF, then 01.
    const Case cases[] = {
        {"open, flag 2, max 3", "08 01 10 01 20 03", 0, "request 110 3",
         {"80 06 08 00 10 00"}},
        {"open, flag 3", "08 01 18 01", 5, "request 101 0", {"80 06 08 00 10 05"}},
        // The phone's window goes to the host unchanged, whatever its size or sign.
        {"open, max 2^31-1", "08 01 20 FF FF FF FF 07", 0, "request 100 2147483647",
         {"80 06 08 00 10 00"}},
        {"open, max -5", "08 01 20 FB FF FF FF FF FF FF FF FF 01", 0, "request 100 -5",
         {"80 06 08 00 10 00"}},
        {"close ignores the options", "08 00 10 01 18 01 20 03", 0, "request 000 0",
         {"80 06 08 00 10 00"}},
        // Refusal: response with the status and no session id, then the internal-error reply.
        {"refused", "08 01", -7, "request 100 0",
         {"80 06 08 F9 FF FF FF FF FF FF FF FF 01", "0F FF"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        forget();
        // Must be set before the delivery, because the callback runs inside deliver() and its
        // result goes straight into the response.
        callbacks->requestResult = c.callbackResult;
        EXPECT_EQ(0, deliver(vesk::MEDIA_MESSAGE_MICROPHONE_REQUEST, c.body));
        EXPECT_EQ(Hexes{c.event}, callbacks->events);
        EXPECT_EQ(c.sent, sent());
    }
}

// Both calls pass session id 9, but the message with status -20 (EC ... 01) ends after field 1.
TEST_F(AudioSourceTest, ResponseCarriesTheSessionIdOnlyOnSuccess) {
    source.microphoneResponse(0, 9);
    source.microphoneResponse(-20, 9);
    EXPECT_EQ((Hexes{"80 06 08 00 10 09", "80 06 08 EC FF FF FF FF FF FF FF FF 01"}), sent());
}

TEST_F(AudioSourceTest, AcknowledgementsReachTheHostUnchanged) {
    struct Case {
        const char* name;
        const char* body;  // vesk.Ack
        const char* event;
    };
    // The count is unsigned, so FF FF FF FF 0F arrives as 4294967295 and not as -1, and a missing
    // count is reported as 0. Field 3 may come as separate values (18 01 18 02) or packed (1A 02
    // 05 06); neither form changes the event.
    const Case cases[] = {
        {"count", "08 00 10 03", "ack 0 3"},
        {"no count", "08 04", "ack 4 0"},
        {"timestamps ignored", "08 00 10 02 18 01 18 02", "ack 0 2"},
        {"packed timestamps", "08 00 10 01 1A 02 05 06", "ack 0 1"},
        {"largest count", "08 00 10 FF FF FF FF 0F", "ack 0 4294967295"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        forget();
        EXPECT_EQ(0, deliver(vesk::MEDIA_MESSAGE_ACK, c.body));
        EXPECT_EQ(Hexes{c.event}, callbacks->events);
        // An acknowledgement is not answered.
        EXPECT_EQ(Hexes{}, sent());
    }
}

TEST_F(AudioSourceTest, MalformedAndForeignMessagesAreUnexpected) {
    LogCapture log;
    struct Case {
        const char* name;
        std::string bytes;
        // True where the source parses the type and the body is what fails; false where the type
        // alone is enough to turn the message down.
        bool parseLog;
    };
    // "10 01" has field 2 but lacks field 1. "0A FF" announces a length whose varint is cut off
    // after its first byte.
    const Case cases[] = {
        {"request without open", typedHex(vesk::MEDIA_MESSAGE_MICROPHONE_REQUEST, "10 01"), true},
        {"ack without session", typedHex(vesk::MEDIA_MESSAGE_ACK, "10 01"), true},
        {"garbage ack", typedHex(vesk::MEDIA_MESSAGE_ACK, "0A FF"), true},
        {"setup", typedHex(vesk::MEDIA_MESSAGE_SETUP, "08 01"), false},
        {"data", typedHex(vesk::MEDIA_MESSAGE_DATA, "00 00 00 00 00 00 00 01 02"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        forget();
        // The log counts below are exact for one case, so the lines of the previous case have to
        // go.
        log.clear();
        EXPECT_EQ(0, feedBytes(&h.router, kChannel, c.bytes));
        EXPECT_EQ(Hexes{"00 FF"}, sent());
        EXPECT_EQ(Hexes{}, callbacks->events);
        EXPECT_EQ(c.parseLog ? 1u : 0u, log.count("Failed to parse proto at"));
        // Besides the router's own line, nothing is logged for a foreign type.
        if (!c.parseLog) {
            EXPECT_EQ(1u, log.lines().size());
        }
    }
}

TEST_F(AudioSourceTest, SendFramesABlockWithTheTimestamp) {
    // A 320-byte window inside a larger buffer, as the microphone reader hands it over.
    auto block = std::make_shared<IoBuffer>(330);
    block->start = 5;
    block->end = 325;
    // Byte i holds i modulo 256, so the window starts with 05. A frame taken from the start of the
    // buffer instead of from start would show at once.
    for (unsigned int i = 0; i < 330; ++i) block->data[i] = static_cast<uint8_t>(i);
    const std::string before(reinterpret_cast<char*>(block->data), 330);

    source.send(1, block);
    // Eight different bytes reveal the byte order of the timestamp. The empty block shows that a
    // frame may consist of the header alone.
    source.send(0x0102030405060708ULL, std::make_shared<IoBuffer>(0));

    std::vector<RecordingChannelManager::Sent> out = h.channels.sent();
    ASSERT_EQ(2u, out.size());
    // 2 bytes of type, 8 of timestamp and 320 of window. That this equals the buffer's size is a
    // coincidence.
    ASSERT_EQ(330u, out[0].bytes.size());
    EXPECT_EQ("00 00 00 00 00 00 00 00 00 01", toHex(out[0].bytes.substr(0, 10)));
    EXPECT_EQ(before.substr(5, 320), out[0].bytes.substr(10));
    EXPECT_TRUE(out[0].encrypted);
    EXPECT_FALSE(out[0].control);
    EXPECT_EQ("00 00 01 02 03 04 05 06 07 08", toHex(out[1].bytes));
    // The caller's buffer is left as it was.
    EXPECT_EQ(before, std::string(reinterpret_cast<char*>(block->data), 330));
    EXPECT_EQ(5u, block->start);
    EXPECT_EQ(325u, block->end);
}

// The host starts its reader inside the open callback; the reader's first block is sent
// while the callback still runs, and must still follow the response on the wire.
TEST_F(AudioSourceTest, TheOpenResponseGoesOutBeforeAnyBlockOfTheReaderItStarted) {
    struct StartsAReader : NullAudioSourceCallbacks {
        explicit StartsAReader(AudioSource* source) : source(source) {}
        int microphoneRequestCallback(bool open, bool, bool, int) override {
            // Starting a reader on close as well would assign to a thread that may still be
            // joinable, which terminates the program.
            if (!open) return 0;
            std::promise<void> sending;
            reader = std::thread([this, &sending] {
                // Signalled before send(), not after: send() may be held back until the response
                // is out, and the callback, still waiting for the signal, would then block for
                // good.
                sending.set_value();
                auto block = std::make_shared<IoBuffer>(2);
                std::memset(block->data, 0xAB, 2);
                source->send(7, block);
            });
            sending.get_future().wait();
            // Gives the reader time to overtake the response without the guard.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return 0;
        }
        AudioSource* source;
        std::thread reader;
    };
    auto starter = std::make_shared<StartsAReader>(&source);
    source.setCallbacks(starter);
    EXPECT_EQ(0, deliver(vesk::MEDIA_MESSAGE_MICROPHONE_REQUEST, "08 01 20 04"));
    // The join makes sure the block has been sent before the comparison, and a thread still
    // joinable at its destruction would terminate the program.
    starter->reader.join();
    EXPECT_EQ((Hexes{"80 06 08 00 10 00", "00 00 00 00 00 00 00 00 00 07 AB AB"}), sent());
}

TEST_F(AudioSourceTest, NothingIsSentOnAClosedChannel) {
    ASSERT_EQ(0, closeChannelThroughRouter(&h.router, kChannel));
    source.send(1, std::make_shared<IoBuffer>(320));
    source.microphoneResponse(0, 0);
    // A missing block is accepted here as well, on a closed channel.
    source.send(1, nullptr);
    // Counts the messages of every channel, not just those on kChannel.
    EXPECT_EQ(0u, h.channels.sent().size());
}

TEST_F(AudioSourceTest, DiscoveryEntryAndNegativeFormatValues) {
    vesk::ServiceDiscoveryResponse response;
    source.addDiscoveryInfo(&response);
    ASSERT_EQ(1, response.services_size());
    // id 6, media source {PCM, {16000, 16, 1}}.
    EXPECT_EQ("08 06 2A 0B 08 01 12 07 08 80 7D 10 10 18 01",
              toHex(response.services(0).SerializeAsString()));

    LogCapture log;
    source.setConfig(-1, 16, 1);
    EXPECT_EQ(1u, log.count("Attempting to set negative values for audio source config. Setting "
                            "values to zero instead."));
    // Three negative values in one call add one log line, not three. The valid call further down
    // adds none, so the total stops at 3.
    source.setConfig(-1, -2, -3);
    EXPECT_EQ(2u, log.lines().size());
    source.setConfig(-1, 16, 1);
    source.setConfig(16000, 16, 1);
    EXPECT_EQ(3u, log.lines().size());
    // Only the negative value becomes zero: the entry then has 08 00 but still 10 10 and 18 01.
    // The one-byte zero also shortens the lengths, from 0B to 0A and from 07 to 06.
    source.setConfig(-1, 16, 1);
    vesk::ServiceDiscoveryResponse zeroed;
    source.addDiscoveryInfo(&zeroed);
    EXPECT_EQ("08 06 2A 0A 08 01 12 06 08 00 10 10 18 01",
              toHex(zeroed.services(0).SerializeAsString()));
}

// Sound form: without callbacks the source refuses instead of crashing.
TEST(AudioSourceNoCallbacksTest, RequestAndAckAnswerInternalError) {
    RouterHarness h;
    AudioSource source(kService, &h.router);
    // No setCallbacks() call comes before this. The request is then answered like a refusal with
    // -7, while the acknowledgement gets just the error reply.
    ASSERT_EQ(0, h.openEndpoint(&source, kChannel));
    LogCapture log;
    EXPECT_EQ(0, feedBytes(&h.router, kChannel, typedHex(vesk::MEDIA_MESSAGE_MICROPHONE_REQUEST, "08 01")));
    EXPECT_EQ((Hexes{"80 06 08 F9 FF FF FF FF FF FF FF FF 01", "0F FF"}),
              h.channels.sentHex(kChannel));
    h.channels.clearSent();
    EXPECT_EQ(0, feedBytes(&h.router, kChannel, typedHex(vesk::MEDIA_MESSAGE_ACK, "08 00 10 01")));
    EXPECT_EQ(Hexes{"0F FF"}, h.channels.sentHex(kChannel));
    // The log is not cleared between the two messages, so this is one line for each.
    EXPECT_EQ(2u, log.count("has no callbacks"));
}

}  // namespace
