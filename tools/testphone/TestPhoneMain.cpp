// testphone: the phone's side of the projection link, for trying a head unit by hand.
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "H264AccessUnits.h"
#include "InputScenario.h"
#include "MediaSinkScenario.h"
#include "MicrophoneScenario.h"
#include "PhoneSummary.h"
#include "RfcommPhoneLeg.h"
#include "StatusReportScenario.h"
#include "TestPhone.h"
#include "ToolOptions.h"
#include "media.pb.h"

namespace {

void usage() {
    std::fprintf(stderr,
        "usage: testphone --port N|--rfcomm PATH --root FILE --cert FILE --key FILE [options]\n"
        "  --rfcomm PATH          wireless setup over this Unix socket (the head unit's RFCOMM\n"
        "                         stand-in) first, then TCP to the address and port it announced\n"
        "  --connect-status N     connect status the setup reports (0: joined the access point;\n"
        "                         anything else ends the phone after the setup)\n"
        "  --status               report calls, playback and navigation on the status channels\n"
        "  --bind-keys LIST       key codes bound on the input channel, e.g. 3,4 (none)\n"
        "  --key-reports N        input reports to wait for before closing (0)\n"
        "  --host H               head unit address (127.0.0.1)\n"
        "  --tls 1.2|1.3|any      TLS version the phone accepts (any)\n"
        "  --pings N              pings the phone sends once the session runs (3)\n"
        "  --ping-interval MS     between those pings (100)\n"
        "  --ping-bytes N         extra data in each ping, echoed back (0)\n"
        "  --battery N            numbered battery notifications sent first (0)\n"
        "  --hu-ping-interval MS  ping interval asked of the head unit in the version answer\n"
        "  --hu-ping-timeout MS   ping timeout asked of the head unit\n"
        "  --no-bye-bye           wait for the head unit to end the session\n"
        "  --wait-hu-pings N      answer N head unit pings before closing (0)\n"
        "  --no-verify-head-unit  do not ask for the head unit's certificate\n"
        "  --misbehave NAME       skip-tls, wrong-cert, garbage, lying-fragments,\n"
        "                         stop-reading, disconnect-mid-frame, no-ping-answers\n"
        "  --wrong-cert FILE --wrong-key FILE   what wrong-cert presents (else self-signed)\n"
        "  --lying-total N        total lying-fragments announces (first fragment + 100)\n"
        "  --video FILE           plays an H.264 Annex-B file on the video sink\n"
        "  --audio-blocks N       plays N PCM blocks on the media and guidance sinks (0)\n"
        "  --microphone-blocks N  opens the microphone, takes N blocks, closes it (0)\n"
        "  --step-timeout MS      longest wait for one answer (5000)\n"
        "  --timeout MS           whole session (30000)\n"
        "  --quiet                summary only\n"
        "  --summary-file FILE    write the summary there instead of standard output\n"
        "  --t0 MS                time origin of the log (ms since 1970; default: now)\n"
        "Exit status 0 when the session ended as expected for the chosen behaviour.\n");
}

}  // namespace

using tooloptions::readFile;

int main(int argc, char** argv) {
    using testphone::TestPhoneConfig;
    TestPhoneConfig config;
    std::string rootPath, certPath, keyPath, wrongCertPath, wrongKeyPath, summaryPath;
    bool quiet = false;
    long port = -1;
    long t0Ms = -1;
    std::string videoPath;
    int audioBlocks = 0;
    int microphoneBlocks = 0;
    std::string rfcommPath;
    long connectStatus = 0;
    bool status = false;
    std::vector<int> bindKeys;
    int keyReports = 0;
    tooloptions::Args args("testphone", argc, argv);
    while (args.next()) {
        const std::string& arg = args.arg();
        auto value = [&] { return args.value(); };
        auto number = [&](long min, long max) { return args.number(min, max); };
        if (arg == "--host") config.host = value();
        else if (arg == "--port") port = number(1, 65535);
        else if (arg == "--root") rootPath = value();
        else if (arg == "--cert") certPath = value();
        else if (arg == "--key") keyPath = value();
        else if (arg == "--wrong-cert") wrongCertPath = value();
        else if (arg == "--wrong-key") wrongKeyPath = value();
        else if (arg == "--tls") {
            const std::string v = value();
            if (v == "1.2") config.tlsVersion = testphone::PhoneTls::Version::Tls12;
            else if (v == "1.3") config.tlsVersion = testphone::PhoneTls::Version::Tls13;
            else if (v == "any") config.tlsVersion = testphone::PhoneTls::Version::Any;
            else {
                std::fprintf(stderr, "testphone: --tls takes 1.2, 1.3 or any\n");
                return 2;
            }
        } else if (arg == "--pings") config.pingCount = static_cast<int>(number(0, 100000));
        else if (arg == "--ping-interval") config.pingIntervalMs = static_cast<int>(number(0, 600000));
        else if (arg == "--ping-bytes") config.pingPayloadBytes = static_cast<int>(number(0, 1 << 19));
        else if (arg == "--battery") config.batteryNotifications = static_cast<int>(number(0, 100000));
        else if (arg == "--hu-ping-interval") config.headUnitPingIntervalMs = static_cast<uint32_t>(number(1, 600000));
        else if (arg == "--hu-ping-timeout") config.headUnitPingTimeoutMs = static_cast<uint32_t>(number(1, 600000));
        else if (arg == "--no-bye-bye") config.sendByeBye = false;
        else if (arg == "--wait-hu-pings") config.waitForHeadUnitPings = static_cast<int>(number(0, 100000));
        else if (arg == "--no-verify-head-unit") config.verifyHeadUnit = false;
        else if (arg == "--misbehave") {
            const std::string v = value();
            if (!testphone::parseMisbehaviour(v, &config.misbehaviour)) {
                std::fprintf(stderr, "testphone: unknown misbehaviour '%s'\n", v.c_str());
                return 2;
            }
        } else if (arg == "--step-timeout") config.stepTimeoutMs = static_cast<int>(number(1, 3600000));
        else if (arg == "--timeout") config.sessionTimeoutMs = static_cast<int>(number(1, 3600000));
        else if (arg == "--quiet") quiet = true;
        else if (arg == "--summary-file") summaryPath = value();
        else if (arg == "--lying-total") config.lyingTotal = static_cast<uint32_t>(number(1, 1L << 24));
        else if (arg == "--t0") t0Ms = number(0, LONG_MAX);
        else if (arg == "--video") videoPath = value();
        else if (arg == "--audio-blocks") audioBlocks = static_cast<int>(number(0, 100000));
        else if (arg == "--microphone-blocks") microphoneBlocks = static_cast<int>(number(0, 100000));
        else if (arg == "--rfcomm") rfcommPath = value();
        else if (arg == "--connect-status") connectStatus = number(-11, 1);
        else if (arg == "--status") status = true;
        else if (arg == "--key-reports") keyReports = static_cast<int>(number(0, 100000));
        else if (arg == "--bind-keys") {
            std::stringstream list(value());
            std::string item;
            while (std::getline(list, item, ',')) {
                long code = 0;
                if (!tooloptions::toInt(item.c_str(), 0, 65535, &code)) {
                    std::fprintf(stderr, "testphone: bad key code in --bind-keys: %s\n",
                                 item.c_str());
                    return 2;
                }
                bindKeys.push_back(static_cast<int>(code));
            }
        } else if (arg == "--help" || arg == "-h") {
            usage();
            return 0;
        } else {
            std::fprintf(stderr, "testphone: unknown option %s\n", arg.c_str());
            usage();
            return 2;
        }
    }
    if (port < 0 && rfcommPath.empty()) {
        usage();
        return 2;
    }
    if (port > 0) config.port = static_cast<uint16_t>(port);
    const bool needTls = config.misbehaviour != testphone::Misbehaviour::SkipTls;
    if (needTls && (rootPath.empty() || certPath.empty() || keyPath.empty())) {
        std::fprintf(stderr, "testphone: --root, --cert and --key are needed\n");
        return 2;
    }
    if (needTls && (!readFile(rootPath, &config.rootPem) || !readFile(certPath, &config.certPem) ||
                    !readFile(keyPath, &config.keyPem))) {
        std::fprintf(stderr, "testphone: cannot read the credential files\n");
        return 2;
    }
    if (wrongCertPath.empty() != wrongKeyPath.empty()) {
        std::fprintf(stderr, "testphone: --wrong-cert and --wrong-key go together\n");
        return 2;
    }
    if (!wrongCertPath.empty() && (!readFile(wrongCertPath, &config.wrongCertPem) ||
                                   !readFile(wrongKeyPath, &config.wrongKeyPem))) {
        std::fprintf(stderr, "testphone: cannot read the wrong certificate files\n");
        return 2;
    }

    const auto start = tooloptions::timeOrigin(t0Ms);
    config.logSink = [quiet, start](const std::string& line) {
        if (quiet) return;
        const double t =
            std::chrono::duration<double>(std::chrono::system_clock::now() - start).count();
        std::printf("[phone %7.3fs] %s\n", t, line.c_str());
        std::fflush(stdout);
    };

    // The Bluetooth leg: where to connect, and whether the phone joined the access point.
    testphone::RfcommPhoneLeg rfcomm(static_cast<int>(connectStatus));
    std::string setupSummary;
    if (!rfcommPath.empty()) {
        std::string error;
        config.logSink("rfcomm: connecting to " + rfcommPath);
        std::string host;
        uint16_t tcpPort = 0;
        bool ok = rfcomm.connect(rfcommPath, &error);
        if (ok) ok = rfcomm.waitForSetup(config.stepTimeoutMs, &host, &tcpPort, &error);
        const testphone::RfcommSetupResult setup = rfcomm.result();
        config.logSink("rfcomm: " + std::to_string(setup.versionRequests) +
                       " version request(s) answered");
        if (setup.startRequested) {
            config.logSink("rfcomm: start request for \"" + setup.ip + "\" port " +
                           std::to_string(setup.port));
        }
        if (setup.infoReceived) {
            config.logSink("rfcomm: access point \"" + setup.ssid + "\" bssid \"" + setup.bssid +
                           "\"" + (setup.passphraseReceived ? ", passphrase received" : ""));
        }
        setupSummary = "rfcomm: " + std::to_string(setup.versionRequests) +
                       " version request(s), start request " +
                       (setup.startRequested ? "\"" + setup.ip + "\":" + std::to_string(setup.port)
                                             : std::string("none")) +
                       ", credentials " + (setup.infoReceived ? "received" : "none") +
                       ", connect status " +
                       (setup.connectStatusSent ? std::to_string(connectStatus) + " sent"
                                                : std::string("not sent")) +
                       "\n";
        if (!ok) {
            std::fprintf(stderr, "testphone: %s\n", error.c_str());
            std::printf("---- phone summary\n%s", setupSummary.c_str());
            return 1;
        }
        config.logSink("rfcomm: connect status " + std::to_string(connectStatus) + " sent");
        if (connectStatus != 0) {
            // The phone did not join the access point: nothing to connect to.
            tooloptions::writeSummary(summaryPath, "phone summary",
                                      setupSummary + "session: none (not on the access point)\n");
            return 0;
        }
        config.host = host;
        config.port = tcpPort;
        config.logSink("tcp: connecting to " + host + ":" + std::to_string(tcpPort));
    }

    testphone::TestPhone phone(config);
    testphone::MediaSinkScenarioConfig media;
    if (!videoPath.empty()) {
        std::string clip;
        if (!readFile(videoPath, &clip) || !testphone::splitH264AccessUnits(clip, &media.video)) {
            std::fprintf(stderr, "testphone: no H.264 pictures in %s\n", videoPath.c_str());
            return 2;
        }
    }
    media.audioBlocks = audioBlocks;
    media.audioStreamTypes = {vesk::AUDIO_STREAM_MEDIA, vesk::AUDIO_STREAM_GUIDANCE};
    if (!media.video.accessUnits.empty() || audioBlocks > 0) {
        phone.addServiceHandler(testphone::ServiceKind::MediaSink,
                                std::make_shared<testphone::MediaSinkScenario>(media));
    }
    if (microphoneBlocks > 0) {
        testphone::MicrophoneScenarioConfig microphone;
        microphone.blocks = microphoneBlocks;
        phone.addServiceHandler(testphone::ServiceKind::MediaSource,
                                std::make_shared<testphone::MicrophoneScenario>(microphone));
    }
    if (status) {
        for (auto kind : {testphone::ServiceKind::PhoneStatus, testphone::ServiceKind::MediaPlayback,
                          testphone::ServiceKind::NavigationStatus}) {
            phone.addServiceHandler(kind, testphone::fixedStatusReports(kind));
        }
    }
    if (!bindKeys.empty()) {
        phone.addServiceHandler(testphone::ServiceKind::InputSource,
                                std::make_shared<testphone::InputScenario>(
                                    testphone::InputScenarioConfig{bindKeys, {}, keyReports}));
    }
    const testphone::TestPhoneResult result = phone.run();
    rfcomm.close();
    std::string summary = setupSummary + testphone::formatPhoneSummary(result);
    const testphone::SessionEnd expected = testphone::expectedSessionEnd(config);
    if (result.end != expected) {
        summary += std::string("UNEXPECTED ENDING: wanted \"") +
                   testphone::sessionEndName(expected) + "\"\n";
    }
    tooloptions::writeSummary(summaryPath, "phone summary", summary);
    return result.end == expected ? 0 : 1;
}
