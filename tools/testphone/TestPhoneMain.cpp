// testphone: the phone's side of the projection link, for trying a head unit by hand.
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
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

// Every caller gets this on standard error, --help included, and the caller picks the exit status.
// The text is passed as the format itself, so a percent sign added to it must be doubled. The
// defaults in parentheses are plain text: a changed default has to be changed here too.
void usage() {
    std::fprintf(
        stderr,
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
        "  --drop-tcp N           with --rfcomm: the first N sessions end by closing the TCP\n"
        "                         connection; the RFCOMM stream stays, and the phone waits for\n"
        "                         the head unit's next wireless setup on it to connect again (0)\n"
        "  --wait-hu-pings N      answer N head unit pings before closing (0)\n"
        "  --no-verify-head-unit  do not ask for the head unit's certificate\n"
        "  --misbehave NAME       skip-tls, wrong-cert, garbage, lying-fragments,\n"
        "                         stop-reading, disconnect-mid-frame, no-ping-answers,\n"
        "                         discovery-flood, discovery-flood-unread\n"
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

// What the command line asks for.
struct PhoneOptions {
    // Filled in stages: the option readers set most of it, takeCredentials adds the port and the
    // PEM texts, runWirelessSetup overwrites host and port, and main sets the log sink once and
    // dropTcp before each session.
    testphone::TestPhoneConfig config;
    // An empty path means the option was not given, and the checks in takeCredentials rely on
    // that.
    std::string rootPath, certPath, keyPath, wrongCertPath, wrongKeyPath, summaryPath;
    bool quiet = false;
    // -1 while --port is absent, which is allowed only when --rfcomm is given.
    long port = -1;
    // -1 while --t0 is absent; 0 is a value the option accepts, so it cannot serve as the mark.
    long t0Ms = -1;
    std::string videoPath;
    int audioBlocks = 0;
    int microphoneBlocks = 0;
    std::string rfcommPath;
    // 0 lets the phone go on to the TCP session; any other value ends the tool after the first
    // setup.
    long connectStatus = 0;
    bool status = false;
    // While this is empty, no input handler is registered, and keyReports then has no effect.
    std::vector<int> bindKeys;
    int keyReports = 0;
    int dropTcp = 0;  // Sessions that end with the TCP connection dropped.
};

// Not an exit status: the tool goes on.
constexpr int kGoOn = -1;

// What reading one option came to.
enum class Read { Taken, NotMine, Bad };

using tooloptions::Args;
using tooloptions::readFile;

// The spelling must match exactly, so "1.20" is refused. On a refusal the message is already
// printed and `out` keeps its old value.
Read readTlsVersion(const std::string& v, testphone::PhoneTls::Version* out) {
    if (v == "1.2")
        *out = testphone::PhoneTls::Version::Tls12;
    else if (v == "1.3")
        *out = testphone::PhoneTls::Version::Tls13;
    else if (v == "any")
        *out = testphone::PhoneTls::Version::Any;
    else {
        std::fprintf(stderr, "testphone: --tls takes 1.2, 1.3 or any\n");
        return Read::Bad;
    }
    return Read::Taken;
}

// A comma-separated list of key codes.
Read readKeyCodes(const char* text, std::vector<int>* out) {
    // "3,4" gives 3 and 4, and "3," gives just 3, because getline finds nothing after the last
    // comma. An empty text gives no codes and still counts as taken.
    std::stringstream list(text);
    std::string item;
    while (std::getline(list, item, ',')) {
        long code = 0;
        if (!tooloptions::toInt(item.c_str(), 0, 65535, &code)) {
            std::fprintf(stderr, "testphone: bad key code in --bind-keys: %s\n", item.c_str());
            return Read::Bad;
        }
        // Codes are appended, so a second --bind-keys adds to the first instead of replacing it.
        out->push_back(static_cast<int>(code));
    }
    return Read::Taken;
}

// Where to connect, and with which credentials.
Read readLinkOption(Args& args, PhoneOptions* o) {
    // Each branch fetches its value only after the name matched. NotMine therefore leaves the
    // argument untouched for the next reader in readOptions.
    testphone::TestPhoneConfig& config = o->config;
    if (args.is("--host"))
        config.host = args.value();
    else if (args.is("--port"))
        o->port = args.number(1, 65535);
    else if (args.is("--rfcomm"))
        o->rfcommPath = args.value();
    else if (args.is("--connect-status"))
        o->connectStatus = args.number(-11, 1);
    else if (args.is("--root"))
        o->rootPath = args.value();
    else if (args.is("--cert"))
        o->certPath = args.value();
    else if (args.is("--key"))
        o->keyPath = args.value();
    else if (args.is("--wrong-cert"))
        o->wrongCertPath = args.value();
    else if (args.is("--wrong-key"))
        o->wrongKeyPath = args.value();
    else if (args.is("--tls"))
        return readTlsVersion(args.value(), &config.tlsVersion);
    else if (args.is("--no-verify-head-unit"))
        config.verifyHeadUnit = false;
    else
        return Read::NotMine;
    return Read::Taken;
}

// The phone's pings and those it asks of the head unit.
Read readPingOption(Args& args, PhoneOptions* o) {
    testphone::TestPhoneConfig& config = o->config;
    // These helpers read the option's value when called, so they may be called only in the branch
    // that matched. Counts may be 0; the head unit's interval and timeout start at 1 ms, and both
    // stop at 600000 ms, ten minutes.
    auto count = [&](long max) { return static_cast<int>(args.number(0, max)); };
    auto ms = [&] { return static_cast<uint32_t>(args.number(1, 600000)); };
    if (args.is("--pings"))
        config.pingCount = count(100000);
    else if (args.is("--ping-interval"))
        config.pingIntervalMs = count(600000);
    else if (args.is("--ping-bytes"))
        config.pingPayloadBytes = count(1 << 19);
    else if (args.is("--hu-ping-interval"))
        config.headUnitPingIntervalMs = ms();
    else if (args.is("--hu-ping-timeout"))
        config.headUnitPingTimeoutMs = ms();
    else if (args.is("--wait-hu-pings"))
        config.waitForHeadUnitPings = count(100000);
    else
        return Read::NotMine;
    return Read::Taken;
}

// How the session goes: timeouts, the way to end and the misbehaviour.
Read readSessionOption(Args& args, PhoneOptions* o) {
    testphone::TestPhoneConfig& config = o->config;
    // Both session timeouts lie between 1 ms and 3600000 ms, one hour; 0 is not accepted as a way
    // to switch a timeout off.
    auto ms = [&] { return static_cast<int>(args.number(1, 3600000)); };
    if (args.is("--battery"))
        config.batteryNotifications = static_cast<int>(args.number(0, 100000));
    else if (args.is("--no-bye-bye"))
        config.sendByeBye = false;
    else if (args.is("--drop-tcp"))
        o->dropTcp = static_cast<int>(args.number(0, 1000));
    else if (args.is("--step-timeout"))
        config.stepTimeoutMs = ms();
    else if (args.is("--timeout"))
        config.sessionTimeoutMs = ms();
    else if (args.is("--lying-total"))
        config.lyingTotal = static_cast<uint32_t>(args.number(1, 1L << 24));
    else if (args.is("--misbehave")) {
        // The name is kept in a string because both the parser and the error message use it.
        const std::string v = args.value();
        if (!testphone::parseMisbehaviour(v, &config.misbehaviour)) {
            std::fprintf(stderr, "testphone: unknown misbehaviour '%s'\n", v.c_str());
            return Read::Bad;
        }
    } else
        return Read::NotMine;
    return Read::Taken;
}

// What the phone plays and reports.
Read readScenarioOption(Args& args, PhoneOptions* o) {
    // One range, 0 to 100000, serves all the counts here. 0 is also the default and leaves the
    // audio or microphone part out.
    auto count = [&] { return static_cast<int>(args.number(0, 100000)); };
    if (args.is("--video"))
        o->videoPath = args.value();
    else if (args.is("--audio-blocks"))
        o->audioBlocks = count();
    else if (args.is("--microphone-blocks"))
        o->microphoneBlocks = count();
    else if (args.is("--status"))
        o->status = true;
    else if (args.is("--key-reports"))
        o->keyReports = count();
    else if (args.is("--bind-keys"))
        return readKeyCodes(args.value(), &o->bindKeys);
    else
        return Read::NotMine;
    return Read::Taken;
}

// Where the output goes.
Read readOutputOption(Args& args, PhoneOptions* o) {
    if (args.is("--quiet"))
        o->quiet = true;
    else if (args.is("--summary-file"))
        o->summaryPath = args.value();
    else if (args.is("--t0"))
        o->t0Ms = args.number(0, LONG_MAX);
    else
        return Read::NotMine;
    return Read::Taken;
}

// The command line into `o`; the exit status when the tool ends here, else kGoOn.
int readOptions(int argc, char** argv, PhoneOptions* o) {
    Args args("testphone", argc, argv);
    while (args.next()) {
        // The readers run as a chain: each is asked only when all before it answered NotMine. A
        // name used by two of them would go to the first, and a new reader must join the chain
        // before the checks below.
        Read read = readLinkOption(args, o);
        if (read == Read::NotMine) read = readPingOption(args, o);
        if (read == Read::NotMine) read = readSessionOption(args, o);
        if (read == Read::NotMine) read = readScenarioOption(args, o);
        if (read == Read::NotMine) read = readOutputOption(args, o);
        // The reader has already printed what was wrong, so only the status is left to return.
        // Status 2 stands for a command line the tool cannot use.
        if (read == Read::Bad) return 2;
        if (read == Read::Taken) continue;
        // Help is reached only when no reader knew the option. Arguments are handled from left to
        // right, so "--tls 1.4 --help" ends with 2 at the bad version and prints no usage.
        if (args.is("--help") || args.is("-h")) {
            usage();
            return 0;
        }
        std::fprintf(stderr, "testphone: unknown option %s\n", args.arg().c_str());
        usage();
        return 2;
    }
    return kGoOn;
}

// Checks the options that go together and reads the files they name into the phone's
// configuration; the exit status when the tool ends here, else kGoOn.
int takeCredentials(PhoneOptions* o) {
    testphone::TestPhoneConfig& config = o->config;
    // At least one way to reach the head unit is needed. With both given, the port stored below is
    // replaced by the one the wireless setup announces.
    if (o->port < 0 && o->rfcommPath.empty()) {
        usage();
        return 2;
    }
    if (o->port > 0) config.port = static_cast<uint16_t>(o->port);
    // After a dropped connection the phone waits for another setup on the RFCOMM stream, so
    // without that stream no further session could start.
    if (o->dropTcp > 0 && o->rfcommPath.empty()) {
        std::fprintf(stderr, "testphone: --drop-tcp needs --rfcomm\n");
        return 2;
    }
    // These three misbehaviours run without --root, --cert and --key. The files are not read for
    // them, even when their paths are given.
    const bool needTls = config.misbehaviour != testphone::Misbehaviour::SkipTls &&
                         config.misbehaviour != testphone::Misbehaviour::DiscoveryFlood &&
                         config.misbehaviour != testphone::Misbehaviour::DiscoveryFloodUnread;
    if (needTls && (o->rootPath.empty() || o->certPath.empty() || o->keyPath.empty())) {
        std::fprintf(stderr, "testphone: --root, --cert and --key are needed\n");
        return 2;
    }
    if (needTls &&
        (!readFile(o->rootPath, &config.rootPem) || !readFile(o->certPath, &config.certPem) ||
         !readFile(o->keyPath, &config.keyPem))) {
        std::fprintf(stderr, "testphone: cannot read the credential files\n");
        return 2;
    }
    // The comparison is true when exactly one of the two paths is missing. Both missing is fine
    // and leaves the wrong certificate and key texts unset.
    if (o->wrongCertPath.empty() != o->wrongKeyPath.empty()) {
        std::fprintf(stderr, "testphone: --wrong-cert and --wrong-key go together\n");
        return 2;
    }
    if (!o->wrongCertPath.empty() && (!readFile(o->wrongCertPath, &config.wrongCertPem) ||
                                      !readFile(o->wrongKeyPath, &config.wrongKeyPem))) {
        std::fprintf(stderr, "testphone: cannot read the wrong certificate files\n");
        return 2;
    }
    return kGoOn;
}

// Each step on standard output, timed from `start`; nothing when `quiet`.
std::function<void(const std::string&)> phoneLog(bool quiet,
                                                 std::chrono::system_clock::time_point start) {
    // `quiet` and `start` are captured by value because the function returned here is used long
    // after this call has ended.
    return [quiet, start](const std::string& line) {
        if (quiet) return;
        // The system clock is used because --t0 counts from 1970. A line logged 1250 ms after the
        // origin shows 1.250s, and an origin in the future gives negative times.
        const double t =
            std::chrono::duration<double>(std::chrono::system_clock::now() - start).count();
        std::printf("[phone %7.3fs] %s\n", t, line.c_str());
        // Flushed after every line, so that the log shows up at once even when standard output is
        // a pipe or a file.
        std::fflush(stdout);
    };
}

void logSetup(const testphone::RfcommSetupResult& setup,
              const std::function<void(const std::string&)>& log) {
    // The count is logged even when it is 0, while the lines below appear only if their message
    // arrived. A setup that stopped halfway therefore shows how far it got. Of the passphrase only
    // its arrival is logged, not its text.
    log("rfcomm: " + std::to_string(setup.versionRequests) + " version request(s) answered");
    if (setup.startRequested) {
        log("rfcomm: start request for \"" + setup.ip + "\" port " + std::to_string(setup.port));
    }
    if (setup.infoReceived) {
        log("rfcomm: access point \"" + setup.ssid + "\" bssid \"" + setup.bssid + "\"" +
            (setup.passphraseReceived ? ", passphrase received" : ""));
    }
}

// The setup's line of the summary.
std::string setupSummary(const testphone::RfcommSetupResult& setup, long connectStatus) {
    // The parentheses around each choice are needed, since + binds tighter than ?:. The status
    // number comes from the option, while the setup result tells whether it was sent. The closing
    // newline lets the session text follow directly.
    return "rfcomm: " + std::to_string(setup.versionRequests) +
           " version request(s), start request " +
           (setup.startRequested ? "\"" + setup.ip + "\":" + std::to_string(setup.port)
                                 : std::string("none")) +
           ", credentials " + (setup.infoReceived ? "received" : "none") + ", connect status " +
           (setup.connectStatusSent ? std::to_string(connectStatus) + " sent"
                                    : std::string("not sent")) +
           "\n";
}

// The wireless setup over the RFCOMM stand-in: on the access point, the phone's configuration
// takes the address it announced and kGoOn comes back; else the exit status, summary written.
// `setupNumber` counts the setups on the stream: from the second on the phone stays connected and
// waits for the head unit to run the setup again.
int runWirelessSetup(testphone::RfcommPhoneLeg& rfcomm, PhoneOptions* o, std::string* summary,
                     int setupNumber = 1) {
    testphone::TestPhoneConfig& config = o->config;
    // The address goes into locals first, so the phone's configuration stays as it was when the
    // setup fails or the phone does not join.
    std::string error;
    std::string host;
    uint16_t tcpPort = 0;
    bool ok = true;
    // Only the first setup connects. Later ones reuse the open stream, so the caller must pass the
    // same `rfcomm` object and a number that grows by one each time.
    if (setupNumber == 1) {
        config.logSink("rfcomm: connecting to " + o->rfcommPath);
        ok = rfcomm.connect(o->rfcommPath, &error);
    } else {
        config.logSink("rfcomm: still connected; waiting for the head unit's wireless setup " +
                       std::to_string(setupNumber));
    }
    // Skipped after a failed connect, which keeps that error text for the message below.
    if (ok) ok = rfcomm.waitForSetup(config.stepTimeoutMs, &host, &tcpPort, &error, setupNumber);
    // Taken before `ok` is checked, so a failed setup is logged and summarised as well.
    const testphone::RfcommSetupResult setup = rfcomm.result();
    logSetup(setup, config.logSink);
    *summary = setupSummary(setup, o->connectStatus);
    if (!ok) {
        std::fprintf(stderr, "testphone: %s\n", error.c_str());
        std::printf("---- phone summary\n%s", summary->c_str());
        return 1;
    }
    config.logSink("rfcomm: connect status " + std::to_string(o->connectStatus) + " sent");
    // Ending here is what the command line asked for, hence status 0 and not 1. The option does
    // not change during a run, so this can happen only after the first setup.
    if (o->connectStatus != 0) {
        // The phone did not join the access point: nothing to connect to.
        tooloptions::writeSummary(o->summaryPath, "phone summary",
                                  *summary + "session: none (not on the access point)\n");
        return 0;
    }
    // Replaces whatever --host and --port gave; the next TestPhone built in main connects with
    // these values.
    config.host = host;
    config.port = tcpPort;
    config.logSink("tcp: connecting to " + host + ":" + std::to_string(tcpPort));
    return kGoOn;
}

// The video and audio the phone plays; false when the video has no pictures.
bool addMediaScenario(testphone::TestPhone& phone, const PhoneOptions& o) {
    testphone::MediaSinkScenarioConfig media;
    if (!o.videoPath.empty()) {
        std::string clip;
        // A file that cannot be read and a file without pictures end in the same message.
        if (!readFile(o.videoPath, &clip) || !testphone::splitH264AccessUnits(clip, &media.video)) {
            std::fprintf(stderr, "testphone: no H.264 pictures in %s\n", o.videoPath.c_str());
            return false;
        }
    }
    media.audioBlocks = o.audioBlocks;
    media.audioStreamTypes = {vesk::AUDIO_STREAM_MEDIA, vesk::AUDIO_STREAM_GUIDANCE};
    // Video or audio alone is enough for a handler. With neither, none is registered for the media
    // sink.
    if (!media.video.accessUnits.empty() || o.audioBlocks > 0) {
        phone.addServiceHandler(testphone::ServiceKind::MediaSink,
                                std::make_shared<testphone::MediaSinkScenario>(media));
    }
    return true;
}

// The services the options ask the phone to drive; false when the video has no pictures.
bool addScenarios(testphone::TestPhone& phone, const PhoneOptions& o) {
    using testphone::ServiceKind;
    if (!addMediaScenario(phone, o)) return false;
    // 0 blocks means no handler is registered for the microphone at all.
    if (o.microphoneBlocks > 0) {
        testphone::MicrophoneScenarioConfig microphone;
        microphone.blocks = o.microphoneBlocks;
        phone.addServiceHandler(ServiceKind::MediaSource,
                                std::make_shared<testphone::MicrophoneScenario>(microphone));
    }
    if (o.status) {
        // Each of the three services gets a handler of its own, made for its kind.
        for (auto kind : {ServiceKind::PhoneStatus, ServiceKind::MediaPlayback,
                          ServiceKind::NavigationStatus}) {
            phone.addServiceHandler(kind, testphone::fixedStatusReports(kind));
        }
    }
    if (!o.bindKeys.empty()) {
        // The second field is left at its empty default; the third is the number of input reports
        // to wait for.
        phone.addServiceHandler(ServiceKind::InputSource,
                                std::make_shared<testphone::InputScenario>(
                                    testphone::InputScenarioConfig{o.bindKeys, {}, o.keyReports}));
    }
    return true;
}

// One session's part of the summary; false when it did not end as the configuration expects.
bool summariseSession(const testphone::TestPhoneResult& result, const PhoneOptions& o,
                      std::string* summary) {
    *summary += testphone::formatPhoneSummary(result);
    // The expected end follows from the configuration, dropTcp included, so this must run while
    // `o` still holds the values the session ran with.
    const testphone::SessionEnd expected = testphone::expectedSessionEnd(o.config);
    if (result.end == expected) return true;
    *summary +=
        std::string("UNEXPECTED ENDING: wanted \"") + testphone::sessionEndName(expected) + "\"\n";
    return false;
}

}  // namespace

// The order matters: options, credentials, log sink, first wireless setup, then the sessions. Exit
// status 2 means unusable options or input files, and 1 a failed setup or an unexpected ending.
int main(int argc, char** argv) {
    PhoneOptions options;
    int status = readOptions(argc, argv, &options);
    if (status == kGoOn) status = takeCredentials(&options);
    if (status != kGoOn) return status;
    // Set before the wireless setup, which logs through it without checking that it is there.
    options.config.logSink = phoneLog(options.quiet, tooloptions::timeOrigin(options.t0Ms));

    // The Bluetooth leg: where to connect, and whether the phone joined the access point.
    testphone::RfcommPhoneLeg rfcomm(static_cast<int>(options.connectStatus));
    // Hides the function of the same name for the rest of main. It stays empty without --rfcomm,
    // and the summary then starts with the session.
    std::string setupSummary;
    if (!options.rfcommPath.empty()) {
        status = runWirelessSetup(rfcomm, &options, &setupSummary);
        if (status != kGoOn) return status;
    }

    // Each session after a dropped TCP connection follows a new setup on the same stream.
    std::string summary;
    bool asExpected = true;
    for (int session = 1;; ++session) {
        // With --drop-tcp 2, sessions 1 and 2 are dropped and session 3 ends the normal way, so N
        // drops make N + 1 sessions. Set before the phone is built and read again by
        // summariseSession.
        options.config.dropTcp = session <= options.dropTcp;
        testphone::TestPhone phone(options.config);
        // Phone and handlers are built anew for each session, so no scenario starts with the
        // progress of the one before. They are registered before run().
        if (!addScenarios(phone, options)) return 2;
        const testphone::TestPhoneResult result = phone.run();
        // The heading appears only with --drop-tcp; a single plain session needs none.
        if (options.dropTcp > 0) summary += "session " + std::to_string(session) + ":\n";
        // summariseSession stands first so that && cannot skip it: its text must reach the summary
        // in any case.
        asExpected = summariseSession(result, options, &summary) && asExpected;
        // An unexpected ending stops the run even if more drops were asked for, since waiting for
        // another setup would then test nothing.
        if (!asExpected || session > options.dropTcp) break;
        std::string setup;
        // Session 1 was preceded by setup 1, so the setup after it is number 2. On success it also
        // updates the host and port for the next round.
        status = runWirelessSetup(rfcomm, &options, &setup, session + 1);
        if (status != kGoOn) return status;
        // Only the latest setup's line is kept; it stands once at the top of the summary, before
        // all the sessions.
        setupSummary = setup;
    }
    // Closed only after the last session, because the stream has to outlive each dropped TCP
    // connection.
    rfcomm.close();
    tooloptions::writeSummary(options.summaryPath, "phone summary", setupSummary + summary);
    return asExpected ? 0 : 1;
}
