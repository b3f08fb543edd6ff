// Verification extension: command dispatch of its callback router and its discovery entry.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CallRecord.h"
#include "EndpointHarness.h"
#include "Hex.h"
#include "LogCapture.h"
#include "VeskVerificationVendorExtension.h"
#include "VeskVerificationVendorExtensionCallbackRouter.h"
#include "protos.pb.h"
#include "verification.pb.h"

namespace {

constexpr uint8_t kService = 12;
using Lines = std::vector<std::string>;

// Records "name [command bytes]" per call.
class RecordingVerificationCallbacks : public IVeskVerificationCallbacks, public CallRecord {
public:
    // Each handler passes a fixed name to record, so a command sent to the wrong handler shows up
    // as a wrong name even if its bytes are right.
    int onSetSensor(const vesk::VeskVerificationSetSensor& c) override {
        return record("sensor", c);
    }
    int onVideoFocus(const vesk::VeskVerificationVideoFocus& c) override {
        return record("video focus", c);
    }
    int onInjectInput(const vesk::VeskVerificationInjectInput& c) override {
        return record("input", c);
    }
    int onScreenCaptureRequest(const vesk::VeskVerificationScreenCaptureRequest& c) override {
        return record("screen capture", c);
    }
    int onDisplayInformationRequest(
        const vesk::VeskVerificationDisplayInformationRequest& c) override {
        return record("display information", c);
    }
    int onAudioFocus(const vesk::VeskVerificationAudioFocus& c) override {
        return record("audio focus", c);
    }

    int result = 0;  // Returned by every handler.

private:
    // The command is serialized again after parsing, so the text shows what the parser kept,
    // unknown fields included. That is why the stray field 08 01 of a display information request
    // appears in the expected call.
    int record(const std::string& name, const google::protobuf::MessageLite& command) {
        add(name + " [" + toHex(command.SerializeAsString()) + "]");
        return result;
    }
};

// Calls the callback interface directly, without a channel or message router. An empty string is
// passed as a null pointer with length 0, so the size check has to come before any read.
int deliver(IVendorExtensionCallbacks& router, const std::string& hex) {
    std::string bytes = fromHex(hex);
    // An exactly sized copy, so a read past the end is seen by the sanitizers.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size()]);
    bytes.copy(reinterpret_cast<char*>(copy.get()), bytes.size());
    return router.dataAvailable(bytes.empty() ? nullptr : copy.get(),
                                static_cast<uint32_t>(bytes.size()));
}

TEST(VeskVerificationRouter, CommandsReachTheirHandlers) {
    // Says which log output a case expects: no line, one parse failure, or one size failure. It
    // separates refusals that share the status -253.
    enum Log { kNone, kParse, kSize };
    struct Case {
        const char* name;
        const char* hex;
        int status;
        Lines calls;
        Log log;
    };
    // The first two bytes are the command id, high byte first, and the rest is the protobuf body.
    // In 0A 04 42 02 08 64, field 1 holds 4 bytes, in which field 8 holds 2 bytes, in which field
    // 1 is 0x64, or 100. With 0A 02 42 00 the innermost message is present but empty, so its
    // required field is missing and parsing fails before the handler is called.
    const Case cases[] = {
        {"empty", "", -253, {}, kSize},
        {"one byte", "80", -253, {}, kSize},
        {"set sensor, empty", "80 01", 0, {"sensor []"}, kNone},
        {"set sensor, gear", "80 01 0A 04 42 02 08 64", 0, {"sensor [0A 04 42 02 08 64]"}, kNone},
        {"set sensor, gear missing", "80 01 0A 02 42 00", -253, {}, kParse},
        {"video focus without mode", "80 03", -253, {}, kParse},
        {"video focus native", "80 03 08 02", 0, {"video focus [08 02]"}, kNone},
        {"video focus mode 9", "80 03 08 09", -253, {}, kParse},
        {"audio focus", "80 04 08 03 10 05 18 01", 0, {"audio focus [08 03 10 05 18 01]"}, kNone},
        {"audio focus without value 2", "80 04 08 03", -253, {}, kParse},
        {"inject input",
         "80 05 0A 0C 08 05 22 08 0A 06 08 03 10 01 18 00",
         0,
         {"input [0A 0C 08 05 22 08 0A 06 08 03 10 01 18 00]"},
         kNone},
        {"inject input without report", "80 05", -253, {}, kParse},
        {"inject input, truncated", "80 05 0A 0C 08", -253, {}, kParse},
        {"screen capture", "80 08", 0, {"screen capture []"}, kNone},
        {"display information", "80 0A", 0, {"display information []"}, kNone},
        {"display information with a stray field",
         "80 0A 08 01",
         0,
         {"display information [08 01]"},
         kNone},
        // Ids of the enum without a handler, and ids outside it: nothing parsed, no line.
        {"media sink status", "80 02 08 01 10 01", -253, {}, kNone},
        {"bug report request", "80 06", -253, {}, kNone},
        {"bug report response", "80 07 0A 00", -253, {}, kNone},
        {"screen capture response", "80 09 0A 00", -253, {}, kNone},
        {"display information response", "80 0B", -253, {}, kNone},
        {"below the range", "80 00", -253, {}, kNone},
        {"above the range", "80 0C", -253, {}, kNone},
        {"low byte only", "00 01", -253, {}, kNone},
        {"all ones", "FF FF 08 02", -253, {}, kNone},
    };
    auto callbacks = std::make_shared<RecordingVerificationCallbacks>();
    VeskVerificationVendorExtensionCallbackRouter router(callbacks);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case keeps the lines of earlier cases out of the count below.
        LogCapture log;
        EXPECT_EQ(c.status, deliver(router, c.hex));
        EXPECT_EQ(c.calls, callbacks->take());
        const Lines lines = log.lines();
        // gtest evaluates the streamed part only when the check fails, so lines.front() is not
        // reached while lines is empty.
        if (c.log == kNone) {
            EXPECT_TRUE(lines.empty()) << lines.front();
            continue;
        }
        ASSERT_EQ(1u, lines.size());
        if (c.log == kSize) {
            // The logged length is that of the whole message, id included: 0 for the empty case
            // and 1 for the byte 80.
            EXPECT_EQ("Message size too small, len=" + std::to_string(fromHex(c.hex).size()),
                      lines[0]);
        } else {
            // Searching backwards from position 0 can match only at the start of the line, so this
            // is a prefix check. The directory and line number after it are left open, and only
            // the source file name is compared.
            EXPECT_EQ(0u, lines[0].rfind("Failed to parse proto at ", 0)) << lines[0];
            EXPECT_NE(std::string::npos,
                      lines[0].find("VeskVerificationVendorExtensionCallbackRouter.cpp:"))
                << lines[0];
        }
    }
}

TEST(VeskVerificationRouter, HandlerResultsPassThrough) {
    auto callbacks = std::make_shared<RecordingVerificationCallbacks>();
    VeskVerificationVendorExtensionCallbackRouter router(callbacks);
    // Each pair is the handler's result and the status the router returns. Positive and negative
    // values come back as they are, except -251, which becomes -7.
    const int results[][2] = {{5, 5}, {-22, -22}, {-253, -253}, {-7, -7}, {-251, -7}};
    for (const auto& r : results) {
        callbacks->result = r[0];
        EXPECT_EQ(r[1], deliver(router, "80 0A")) << r[0];
    }
    // Without callbacks even the empty message gives the internal error, not the -253 of a short
    // message, so the callback check comes before the size check.
    VeskVerificationVendorExtensionCallbackRouter unset(nullptr);
    EXPECT_EQ(vesk::STATUS_INTERNAL_ERROR, deliver(unset, "80 0A"));
    EXPECT_EQ(vesk::STATUS_INTERNAL_ERROR, deliver(unset, ""));
}

// Runs the same callback router behind the extension on an open channel, which adds the replies to
// the peer that the direct calls above can't show.
TEST(VeskVerificationExtension, CommandsThroughTheRouterAndDiscovery) {
    EndpointHarness h;
    VeskVerificationVendorExtension extension(kService, &h.router());
    auto callbacks = std::make_shared<RecordingVerificationCallbacks>();
    extension.registerCallbacks(
        std::make_shared<VeskVerificationVendorExtensionCallbackRouter>(callbacks));
    ASSERT_EQ(0, h.attach(&extension));
    EXPECT_TRUE(extension.wantsRawMessages());

    EXPECT_EQ(0, h.deliverBytes(fromHex("80 03 08 02")));
    EXPECT_EQ(Lines{"video focus [08 02]"}, callbacks->take());
    EXPECT_TRUE(h.sent().empty());
    // The refusal is both returned to the caller and answered with 00 FF. The one-byte message
    // below gets the same treatment: it is too short for an id but is still handed to the
    // extension.
    EXPECT_EQ(-253, h.deliverBytes(fromHex("80 0B")));
    EXPECT_EQ(Lines{"00 FF"}, h.sent());
    h.clearSent();
    EXPECT_EQ(-253, h.deliverBytes(fromHex("80")));
    EXPECT_EQ(Lines{"00 FF"}, h.sent());

    vesk::ServiceDiscoveryResponse response;
    extension.addDiscoveryInfo(&response);
    ASSERT_EQ(1, response.services_size());
    const vesk::Service& service = response.services(0);
    EXPECT_EQ(kService, service.id());
    ASSERT_TRUE(service.has_vendor_extension_service());
    const vesk::VendorExtensionService& d = service.vendor_extension_service();
    const std::string name = d.service_name();
    const std::string suffix = ".VeskVerificationVendorExtension";
    // The strict comparison demands at least one character in front of the suffix. What that
    // prefix is stays unchecked.
    ASSERT_GT(name.size(), suffix.size());
    EXPECT_EQ(suffix, name.substr(name.size() - suffix.size()));
    ASSERT_EQ(3, d.package_names_size());
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(VeskVerificationVendorExtension::kPackageNames[i], d.package_names(i));
        EXPECT_NE(std::string::npos, d.package_names(i).find('.'));
    }
    EXPECT_FALSE(d.has_data());
    // Field 1, then the three names in order, nothing after them.
    std::string expected = std::string("\x0A") + static_cast<char>(name.size()) + name;
    // Each name is written as tag 0x12 (field 2, length-delimited), one length byte and the text.
    // A single length byte is a valid varint only up to 127, so a service or package name of 128
    // bytes or more would need a longer length here.
    for (int i = 0; i < 3; ++i) {
        expected +=
            std::string("\x12") + static_cast<char>(d.package_names(i).size()) + d.package_names(i);
    }
    EXPECT_EQ(toHex(expected), toHex(d.SerializeAsString()));
}

}  // namespace
