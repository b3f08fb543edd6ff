#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "IniValues.h"
#include "LogCapture.h"
#include "MiravoConfigImpl.h"
#include "TempDir.h"

namespace {

using libmiravo::IniDocument;
using libmiravo::MiravoConfig;
using libmiravo::MiravoConfigImpl;
using libmiravo::MiravoSettings;

// A configuration loaded from files in a fresh folder.
class ConfigTest : public ::testing::Test {
protected:
    std::string defaults() const { return dir.file("defaults.ini"); }
    // Lies in a subfolder that does not exist at first, so tests can see whether init() creates
    // it.
    std::string user() const { return dir.file("home/user.ini"); }
    void writeDefaults(const std::string& text) { ASSERT_TRUE(TempDir::write(defaults(), text)); }
    // Creates the folder itself, so it can be called once per test and only before load().
    void writeUser(const std::string& text) {
        ASSERT_EQ(0, mkdir(dir.file("home").c_str(), 0755));
        ASSERT_TRUE(TempDir::write(user(), text));
    }
    // Returns a copy: later setters or reloads do not show in it, so tests call config.settings()
    // again.
    MiravoSettings load() {
        config.init(defaults(), user());
        return config.settings();
    }

    TempDir dir;
    LogCapture log;
    MiravoConfigImpl config;
};

TEST_F(ConfigTest, NoFilesGiveTheBuiltInDefaultsAndMakeTheUserFolder) {
    MiravoSettings s = load();
    MiravoSettings builtIn;
    EXPECT_EQ(1u, log.count("open " + defaults() + " failed!!!"));
    EXPECT_EQ(1u, log.count("open " + user() + " failed!!!"));
    // init() creates the folder for the user file but not the file, which appears with the first
    // saved change.
    EXPECT_TRUE(TempDir::exists(dir.file("home")));
    EXPECT_FALSE(TempDir::exists(user()));
    EXPECT_EQ(builtIn.mCarId, s.mCarId);
    EXPECT_EQ("Zenq-Linux", s.mHuModel);
    EXPECT_EQ(1280u, s.mDisplayWidth);
    EXPECT_EQ(60, s.mFps);
    EXPECT_EQ(36, s.mChannel);
    EXPECT_EQ("", s.mSsid);
    EXPECT_EQ("90817263", s.mPassphrase);
    EXPECT_EQ("config path[" + defaults() + "], [" + user() + "]", log.lines().at(0));
    EXPECT_EQ(1u, log.count("display info: x[0], y[0], w[1280], h[720], sw[1280], sh[720], "
                            "pw[196], ph[112], density[160], r[0000], fps[60]"));
    EXPECT_EQ(1u, log.count("settings: driver pos[left]"));
    EXPECT_EQ(1u, log.count("debug: dprint[0]"));
}

TEST_F(ConfigTest, UserFileOverDefaultsFileOverBuiltIn) {
    writeDefaults(
        "[CarInfo]\nid = from-defaults\nmodel = D-model\n[Display]\nwidth = 800\n"
        "[Debug]\ndprint = true\n");
    writeUser("[carinfo]\nMODEL = U-model\n[Display]\nwidth = 1024\n[Debug]\ndprint = false\n");
    MiravoSettings s = load();
    EXPECT_EQ("from-defaults", s.mCarId);  // Only in the defaults file.
    EXPECT_EQ("U-model", s.mCarModel);     // In both: the user file's, names in any case.
    EXPECT_EQ(1024u, s.mDisplayWidth);
    EXPECT_EQ("Orsilex", s.mCarManufacturer);  // In neither.
    EXPECT_TRUE(s.mDprint);                    // Debug only from the defaults file.
    EXPECT_EQ(0u, log.count("failed!!!"));
}

// One row of the reader table. The field function turns the setting into text, so numbers,
// booleans and strings share one comparison, and refusedLine tells whether a "refused" log line is
// expected.
struct ValueCase {
    const char* name;
    const char* line;  // One "[Section]\nkey = value" snippet for the user file.
    std::function<std::string(const MiravoSettings&)> field;
    std::string expected;
    bool refusedLine;
};

std::string num(long long v) {
    return std::to_string(v);
}

TEST_F(ConfigTest, TypedReadersTable) {
    const std::vector<ValueCase> cases = {
        {"hex", "[Input]\ntouchX = 0x10", [](const MiravoSettings& s) { return num(s.mTouchX); },
         "16", false},
        {"hex upper prefix", "[Input]\ntouchX = 0X1f",
         [](const MiravoSettings& s) { return num(s.mTouchX); }, "31", false},
        {"trailing text", "[Input]\ntouchX = 16px",
         [](const MiravoSettings& s) { return num(s.mTouchX); }, "0", false},
        {"empty integer",
         "[Input]\ntouchY =", [](const MiravoSettings& s) { return num(s.mTouchY); }, "0", false},
        {"negative", "[Display]\nx = -5", [](const MiravoSettings& s) { return num(s.mDisplayX); },
         "-5", false},
        {"64-bit wraps alike on every target", "[Display]\nheight = 4294967297",
         [](const MiravoSettings& s) { return num(s.mDisplayHeight); }, "1", false},
        {"too long for 64 bits", "[Display]\nheight = 99999999999999999999",
         [](const MiravoSettings& s) { return num(s.mDisplayHeight); }, "720", false},
        {"yes", "[Input]\nenableInputEvent = yes",
         [](const MiravoSettings& s) { return num(s.mEnableInputEvent); }, "1", false},
        {"maybe", "[Input]\nenableInputEvent = maybe",
         [](const MiravoSettings& s) { return num(s.mEnableInputEvent); }, "0", false},
        {"On", "[Input]\nenableInputEvent = On",
         [](const MiravoSettings& s) { return num(s.mEnableInputEvent); }, "1", false},
        {"of", "[Audio]\nenable = of", [](const MiravoSettings& s) { return num(s.mAudioEnable); },
         "0", false},
        {"o alone", "[Audio]\nenable = o",
         [](const MiravoSettings& s) { return num(s.mAudioEnable); }, "1", false},
        {"empty boolean", "[Audio]\nenable =",
         [](const MiravoSettings& s) { return num(s.mAudioEnable); }, "1", false},
        {"empty string", "[Audio]\nmedia =", [](const MiravoSettings& s) { return s.mMediaDevice; },
         "", false},
        {"fps low 8 bits", "[Display]\nfps = 300",
         [](const MiravoSettings& s) { return num(s.mFps); }, "44", false},
        {"cropping 0", "[Display]\ncropping = 0",
         [](const MiravoSettings& s) { return num(s.mCropping); }, "0", false},
        {"cropping text", "[Display]\ncropping = false",
         [](const MiravoSettings& s) { return num(s.mCropping); }, "1", false},
        {"driver position 2", "[Settings]\ndriverPosition = 2",
         [](const MiravoSettings& s) { return num(s.mDriverPosition); }, "2", false},
        {"driver position 4 refused", "[Settings]\ndriverPosition = 4",
         [](const MiravoSettings& s) { return num(s.mDriverPosition); }, "0", true},
        {"driver position 259 is 3", "[Settings]\ndriverPosition = 259",
         [](const MiravoSettings& s) { return num(s.mDriverPosition); }, "3", false},
        {"width 0 refused", "[Display]\nwidth = 0",
         [](const MiravoSettings& s) { return num(s.mDisplayWidth); }, "1280", true},
        {"phyHeight 0x0 refused", "[Display]\nphyHeight = 0x0",
         [](const MiravoSettings& s) { return num(s.mPhyHeight); }, "112", true},
        {"interface", "[HuConfig]\nwifiInterface = lo",
         [](const MiravoSettings& s) { return s.mWifiInterface; }, "lo", false},
    };
    for (const ValueCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir caseDir;
        std::string path = caseDir.file("user.ini");
        ASSERT_TRUE(TempDir::write(path, std::string(c.line) + "\n"));
        log.clear();
        MiravoConfigImpl caseConfig;
        caseConfig.init(caseDir.file("none.ini"), path);
        EXPECT_EQ(c.expected, c.field(caseConfig.settings()));
        EXPECT_EQ(c.refusedLine ? 1u : 0u, log.count("refused"));
    }
}

TEST_F(ConfigTest, AccessPointFileAndInterfaceAddress) {
    std::string hostapd = dir.file("hostapd.conf");
    ASSERT_TRUE(TempDir::write(hostapd, "# car\nssid=MyCar\nwpa_passphrase=s3cret-Pass\n"));
    writeDefaults("[HuConfig]\nhostapdConfPath = " + hostapd + "\nwifiInterface = lo\n");
    MiravoSettings s = load();
    EXPECT_EQ("MyCar", s.mSsid);
    EXPECT_EQ("s3cret-Pass", s.mPassphrase);
    EXPECT_EQ(36, s.mChannel);  // No "channel" key.
    EXPECT_EQ("00:00:00:00:00:00", s.mBssid);
    EXPECT_EQ(1u, log.count("local mac:00:00:00:00:00:00"));

    // Re-read from the configured path, not the system's file; a connection's snapshot gets
    // the access-point values and keeps everything else.
    MiravoSettings run = config.settings();
    ASSERT_TRUE(TempDir::write(hostapd, "ssid=Other\nchannel=300\n"));
    config.setDisplayResolution(1, 1);  // Unrelated; must not disturb the Wi-Fi values.
    config.reloadWifiInfo(&run);
    s = config.settings();
    EXPECT_EQ("Other", s.mSsid);
    EXPECT_EQ("90817263", s.mPassphrase);  // Missing key: the built-in passphrase.
    EXPECT_EQ(44, s.mChannel);
    EXPECT_EQ("Other", run.mSsid);
    EXPECT_EQ("90817263", run.mPassphrase);
    EXPECT_EQ(44, run.mChannel);
    EXPECT_EQ("00:00:00:00:00:00", run.mBssid);
    EXPECT_EQ(1280u, run.mDisplayWidth);

    // A missing file changes nothing.
    ASSERT_EQ(0, remove(hostapd.c_str()));
    config.reloadWifiInfo();
    EXPECT_EQ("Other", config.settings().mSsid);
}

TEST_F(ConfigTest, MissingInterfaceGivesAnEmptyBssidAndTheNamedDefaultPassphrase) {
    std::string hostapd = dir.file("hostapd.conf");
    ASSERT_TRUE(TempDir::write(hostapd, "ssid=MyCar\n"));
    writeDefaults("[HuConfig]\nhostapdConfPath = " + hostapd +
                  "\nwifiInterface = vesk-none0\ndefaultPassphrase = provisioned-1\n");
    MiravoSettings s = load();
    // The named interface does not exist, so the address query fails, one error is logged and the
    // address stays empty.
    EXPECT_EQ("", s.mBssid);
    EXPECT_EQ(1u, log.count("ioctl SIOCGIFHWADDR error!\n"));
    // The access point file has no passphrase key, so defaultPassphrase from the defaults file
    // takes the place of the built-in one.
    EXPECT_EQ("provisioned-1", s.mPassphrase);
}

TEST_F(ConfigTest, OutputNeverHoldsThePassphrase) {
    std::string hostapd = dir.file("hostapd.conf");
    ASSERT_TRUE(TempDir::write(hostapd, "ssid=MyCar\nwpa_passphrase=TopSecret42\nchannel=6\n"));
    writeDefaults("[HuConfig]\nhostapdConfPath = " + hostapd + "\nwifiInterface = lo\n");
    load();
    config.reloadWifiInfo();
    // Shows that Wi-Fi values do reach the log, so the search below has relevant lines to look
    // through.
    EXPECT_EQ(1u, log.count("ssid[MyCar]"));
    for (const std::string& line : log.lines()) {
        EXPECT_EQ(std::string::npos, line.find("TopSecret42")) << line;
        // The built-in passphrase must stay out of the log too, not just the one from the file.
        EXPECT_EQ(std::string::npos, line.find("90817263")) << line;
    }
    EXPECT_TRUE(log.traces().empty());
}

TEST_F(ConfigTest, SettersWriteOnlyChangesAndOnlyTheChangedKeys) {
    load();
    config.setAudioEnable(true);  // Already enabled.
    config.setScreenPhy(196, 112);
    EXPECT_FALSE(TempDir::exists(user()));
    EXPECT_EQ(0u, log.count("set "));

    config.setScreenPhy(196, 113);
    EXPECT_EQ(1u, log.count("set screen phy w/h: 196, 113"));
    EXPECT_EQ("[Display]\nphyWidth = 196\nphyHeight = 113\n", TempDir::read(user()));
    config.setAudioEnable(false);
    config.setDriverPosition(1);
    config.setDriverPosition(9);  // Refused: the field stays 1.
    config.setCarId("car-7");
    EXPECT_EQ(
        "[Display]\nphyWidth = 196\nphyHeight = 113\n\n\n[Audio]\nenable = false\n\n\n"
        "[Settings]\ndriverPosition = 1\n\n\n[CarInfo]\nid = car-7\n",
        TempDir::read(user()));
    MiravoSettings s = config.settings();
    EXPECT_FALSE(s.mAudioEnable);
    EXPECT_EQ(1, s.mDriverPosition);
    EXPECT_EQ(113u, s.mPhyHeight);
    EXPECT_EQ(1280u, s.mVideoWidth);  // Chosen video untouched by the display setters.

    // A fresh load reads the saved values back.
    MiravoConfigImpl again;
    again.init(defaults(), user());
    EXPECT_EQ("car-7", again.settings().mCarId);
}

TEST_F(ConfigTest, SaveKeepsExistingKeysAndAFailedSaveKeepsTheOldFile) {
    writeUser("; mine\n[Audio]\nmedia = hw:1\n");
    load();
    // Adds its keys to the loaded user file; the media key that was there must survive the
    // rewrite.
    config.setDisplayResolution(800, 480);
    std::string saved = TempDir::read(user());
    EXPECT_NE(std::string::npos, saved.find("media = hw:1"));
    EXPECT_NE(std::string::npos, saved.find("width = 800"));

    // Saving goes through a file with this name next to the target. A folder in its place makes
    // that step fail before the real file is touched.
    ASSERT_EQ(0, mkdir((user() + ".tmp").c_str(), 0755));  // The temporary file cannot be made.
    config.setDisplayResolution(1024, 600);
    EXPECT_EQ(saved, TempDir::read(user()));
    EXPECT_EQ(1u, log.count("save " + user() + " failed: "));
    EXPECT_EQ(1024u, config.settings().mDisplayWidth);  // Kept in memory.
}

// Settings on writable storage reached through a link from a read-only folder: the save
// replaces the file the link leads to and never touches the link's folder.
TEST_F(ConfigTest, SaveThroughALinkReplacesItsTargetAndKeepsTheLink) {
    TempDir storage;
    ASSERT_EQ(0, mkdir(dir.file("home").c_str(), 0755));
    ASSERT_EQ(0, mkdir(dir.file("store").c_str(), 0755));
    ASSERT_EQ(0, mkdir(storage.file("real").c_str(), 0755));
    struct Link {
        std::string path;
        std::string holds;  // The link's text.
    };
    struct Case {
        const char* name;
        std::vector<Link> links;  // The first is the user path.
        std::string target;       // The regular file at the end.
        bool targetExists;
    };
    const Case cases[] = {
        {"absolute", {{user(), storage.file("real/a.ini")}}, storage.file("real/a.ini"), true},
        {"relative to the link's folder",
         {{user(), "../store/b.ini"}},
         dir.file("store/b.ini"),
         true},
        {"chain, the second relative",
         {{user(), storage.file("c-link.ini")}, {storage.file("c-link.ini"), "real/c.ini"}},
         storage.file("real/c.ini"),
         true},
        {"target not made yet",
         {{user(), storage.file("real/d.ini")}},
         storage.file("real/d.ini"),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(user().c_str());
        for (const Link& link : c.links) {
            ASSERT_EQ(0, symlink(link.holds.c_str(), link.path.c_str())) << link.path;
        }
        if (c.targetExists) {
            ASSERT_TRUE(TempDir::write(c.target, "[Audio]\nmedia = hw:1\n"));
        }
        MiravoConfigImpl linked;
        linked.init(defaults(), user());
        chmod(dir.file("home").c_str(), 0555);  // The read-only root of a head unit.
        linked.setScreenDensity(240);
        chmod(dir.file("home").c_str(), 0755);

        for (const Link& link : c.links) {
            struct stat info;
            ASSERT_EQ(0, lstat(link.path.c_str(), &info));
            EXPECT_TRUE(S_ISLNK(info.st_mode)) << link.path;
            char held[256] = {};
            EXPECT_EQ(static_cast<ssize_t>(link.holds.size()),
                      readlink(link.path.c_str(), held, sizeof(held) - 1));
            EXPECT_EQ(link.holds, held);
        }
        EXPECT_EQ(c.targetExists ? "[Audio]\nmedia = hw:1\n\n\n[Display]\ndensity = 240\n"
                                 : "[Display]\ndensity = 240\n",
                  TempDir::read(c.target));
        EXPECT_FALSE(TempDir::exists(c.target + ".tmp"));
        EXPECT_FALSE(TempDir::exists(user() + ".tmp"));
        EXPECT_EQ(0u, log.count("save " + user() + " failed"));
        MiravoConfigImpl again;
        again.init(defaults(), user());
        EXPECT_EQ(240u, again.settings().mDensity);
        for (const Link& link : c.links) unlink(link.path.c_str());
    }
}

TEST_F(ConfigTest, AnUnreadableUserFileIsNeverOverwritten) {
    ASSERT_EQ(0, mkdir(dir.file("home").c_str(), 0755));
    // A folder under the file's name gives a path that exists but cannot be read. Treating that as
    // "no file yet" would let a save replace content that was never loaded.
    ASSERT_EQ(0, mkdir(user().c_str(), 0755));  // Exists, cannot be read as a file.
    load();
    config.setCarId("x");
    struct stat info;
    ASSERT_EQ(0, stat(user().c_str(), &info));
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // Logged as skipped, not failed: the save is not even attempted after such a load.
    EXPECT_EQ(1u, log.count("save " + user() + " skipped"));
}

TEST_F(ConfigTest, GeneratedCarIdHasFourGroupsOfEightHexDigits) {
    load();
    std::string id = config.genCarId(32);
    // 32 digits plus 3 dashes.
    EXPECT_EQ(35u, id.size());
    for (size_t i = 0; i < id.size(); ++i) {
        // Each group takes nine places, eight digits and a dash, so dashes fall at 8, 17 and 26.
        // Index 35 would be the next, but the text ends before it.
        bool dash = i % 9 == 8;
        EXPECT_TRUE(dash ? id[i] == '-'
                         : std::string("0123456789abcdef").find(id[i]) != std::string::npos)
            << id;
    }
    EXPECT_EQ(id, config.settings().mCarId);
    EXPECT_EQ(1u, log.count("-------------gen car id: [" + id + "]"));
    // Generating an id also stores and saves it, without a separate setCarId() call.
    EXPECT_EQ("[CarInfo]\nid = " + id + "\n", TempDir::read(user()));
    // Ten digits plus one dash after the eighth.
    EXPECT_EQ(11u, config.genCarId(10).size());
}

// Every field of the host's view, in one line: a failure shows which one.
std::string describe(const MiravoConfig::Values& v) {
    return "id " + v.carId + ", audio " + std::to_string(v.audioEnable) + ", driver " +
           std::to_string(v.driverPosition) + ", density " + std::to_string(v.density) + ", phy " +
           std::to_string(v.phyWidth) + "x" + std::to_string(v.phyHeight) + ", screen " +
           std::to_string(v.screenWidth) + "x" + std::to_string(v.screenHeight) + ", display " +
           std::to_string(v.displayWidth) + "x" + std::to_string(v.displayHeight);
}

TEST_F(ConfigTest, TheHostsViewReadsTheFilesAndEverySetter) {
    writeDefaults("[Display]\ndensity = 240\nwidth = 800\n");
    writeUser("[CarInfo]\nid = from-file\n[Settings]\ndriverPosition = 2\n");
    config.init(defaults(), user());
    MiravoConfig& host = config;  // Through the installed interface only.
    EXPECT_EQ(describe(host.values()),
              "id from-file, audio 1, driver 2, density 240, phy 196x112, screen 1280x720, "
              "display 800x720");

    struct Case {
        const char* name;
        std::function<void(MiravoConfig&)> call;
        const char* after;  // describe() afterwards.
    };
    const Case cases[] = {
        {"density", [](MiravoConfig& c) { c.setScreenDensity(320); },
         "id from-file, audio 1, driver 2, density 320, phy 196x112, screen 1280x720, "
         "display 800x720"},
        {"display", [](MiravoConfig& c) { c.setDisplayResolution(1024, 600); },
         "id from-file, audio 1, driver 2, density 320, phy 196x112, screen 1280x720, "
         "display 1024x600"},
        {"display of 0, refused", [](MiravoConfig& c) { c.setDisplayResolution(0, 600); },
         "id from-file, audio 1, driver 2, density 320, phy 196x112, screen 1280x720, "
         "display 1024x600"},
        {"phy", [](MiravoConfig& c) { c.setScreenPhy(150, 90); },
         "id from-file, audio 1, driver 2, density 320, phy 150x90, screen 1280x720, "
         "display 1024x600"},
        {"screen", [](MiravoConfig& c) { c.setScreenResolution(1920, 1080); },
         "id from-file, audio 1, driver 2, density 320, phy 150x90, screen 1920x1080, "
         "display 1024x600"},
        {"driver", [](MiravoConfig& c) { c.setDriverPosition(1); },
         "id from-file, audio 1, driver 1, density 320, phy 150x90, screen 1920x1080, "
         "display 1024x600"},
        {"driver 4, refused", [](MiravoConfig& c) { c.setDriverPosition(4); },
         "id from-file, audio 1, driver 1, density 320, phy 150x90, screen 1920x1080, "
         "display 1024x600"},
        {"audio", [](MiravoConfig& c) { c.setAudioEnable(false); },
         "id from-file, audio 0, driver 1, density 320, phy 150x90, screen 1920x1080, "
         "display 1024x600"},
        {"car id", [](MiravoConfig& c) { c.setCarId("car-9"); },
         "id car-9, audio 0, driver 1, density 320, phy 150x90, screen 1920x1080, "
         "display 1024x600"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.call(host);
        EXPECT_EQ(describe(host.values()), c.after);
    }
    // What a reload of the saved file gives.
    MiravoConfigImpl again;
    again.init(defaults(), user());
    EXPECT_EQ(describe(again.values()), describe(host.values()));
    EXPECT_EQ(MiravoConfig::instance(), MiravoConfigImpl::instance());
}

// Before init there is no file to keep a change in, and init would replace it: refused. Without
// a user file path the change stays in memory and nothing is written anywhere.
TEST_F(ConfigTest, SettersBeforeInitAreRefusedAndWithoutAUserPathNothingIsWritten) {
    char cwd[PATH_MAX];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof(cwd)));
    ASSERT_EQ(0, chdir(dir.path().c_str()));  // Where a save to "" would leave its file.
    config.setDriverPosition(2);
    config.genCarId(32);
    EXPECT_EQ(0, config.values().driverPosition);
    EXPECT_EQ(MiravoSettings().mCarId, config.values().carId);
    EXPECT_EQ(2u, log.count("config change refused: init has not run"));

    config.init(defaults(), "");
    config.setDriverPosition(2);
    EXPECT_EQ(2, config.values().driverPosition);
    EXPECT_EQ(1u, log.count("save skipped: no user file"));
    EXPECT_EQ(0, chdir(cwd));
    EXPECT_FALSE(TempDir::exists(dir.file(".tmp")));
}

// A save that cannot finish (the temporary file is a pipe nobody reads yet) holds no reader:
// connection threads read the configuration at every touch and every video start.
TEST_F(ConfigTest, AReaderNeverWaitsForASaveInProgress) {
    load();
    const std::string temporary = user() + ".tmp";
    ASSERT_EQ(0, mkfifo(temporary.c_str(), 0600));
    std::thread host([this] { config.setDisplayResolution(800, 480); });
    ASSERT_TRUE(log.waitFor("set display resolution: 800, 480", std::chrono::seconds(10)));

    std::promise<std::string> read;
    std::future<std::string> result = read.get_future();
    std::thread connection([this, &read] {
        const MiravoSettings s = config.settings();
        const MiravoConfig::Values v = config.values();
        read.set_value(std::to_string(s.mDisplayWidth) + " " + std::to_string(v.displayHeight));
    });
    const bool readInTime = result.wait_for(std::chrono::seconds(5)) == std::future_status::ready;

    // Lets the save go on; it fails on the pipe, which goes with it.
    const int pipeReader = open(temporary.c_str(), O_RDONLY | O_NONBLOCK);
    EXPECT_GE(pipeReader, 0);
    host.join();
    connection.join();
    if (pipeReader >= 0) close(pipeReader);
    EXPECT_TRUE(readInTime);
    EXPECT_EQ("800 480", result.get());  // Stored before the save began.
    EXPECT_EQ(1u, log.count("save " + user() + " failed: "));
    EXPECT_FALSE(TempDir::exists(temporary));
    EXPECT_FALSE(TempDir::exists(user()));
}

// The exit handler waits for a save in progress, within its deadline: a setter the host called
// just before the process ends is on storage, or the wait says it is not.
TEST_F(ConfigTest, FinishSavesWaitsForASaveInProgress) {
    load();
    EXPECT_TRUE(config.finishSaves(std::chrono::steady_clock::now()));  // None in progress.
    const std::string temporary = user() + ".tmp";
    ASSERT_EQ(0, mkfifo(temporary.c_str(), 0600));
    std::thread host([this] { config.setDisplayResolution(800, 480); });
    ASSERT_TRUE(log.waitFor("set display resolution: 800, 480", std::chrono::seconds(10)));
    EXPECT_FALSE(
        config.finishSaves(std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));

    // Lets the save go on; it fails on the pipe, which goes with it.
    const int pipeReader = open(temporary.c_str(), O_RDONLY | O_NONBLOCK);
    EXPECT_GE(pipeReader, 0);
    EXPECT_TRUE(config.finishSaves(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
    host.join();
    if (pipeReader >= 0) close(pipeReader);
    EXPECT_EQ(1u, log.count("save " + user() + " failed: "));
}

// A host thread changing sizes while a connection thread reads: every read sees a whole pair,
// and the file ends with the last one.
TEST_F(ConfigTest, SettersAndReadersOnTwoThreadsSeeWholeValues) {
    load();
    config.setDisplayResolution(1000, 500);
    constexpr int kChanges = 20;
    std::atomic<bool> done{false};
    std::thread host([&] {
        for (int i = 1; i <= kChanges; ++i) {
            config.setDisplayResolution(1000 + i, 500 + i);
            config.setCarId("car-" + std::to_string(i));
        }
        done.store(true);
    });
    int reads = 0;
    int torn = 0;
    while (!done.load() || reads == 0) {
        const MiravoConfig::Values v = config.values();
        const MiravoSettings s = config.settings();
        torn += v.displayWidth != v.displayHeight + 500;
        torn += s.mDisplayWidth != s.mDisplayHeight + 500;
        ++reads;
    }
    host.join();
    EXPECT_EQ(0, torn) << "of " << reads << " reads";
    const std::string saved = TempDir::read(user());
    EXPECT_NE(std::string::npos, saved.find("width = 1020\nheight = 520\n")) << saved;
    EXPECT_NE(std::string::npos, saved.find("id = car-20\n")) << saved;
}

TEST(IniValuesTest, StrictIntegerReader) {
    struct Case {
        const char* text;
        bool ok;
        int64_t value;
    };
    // The limits are those of a signed 64-bit number, in hex too: 0x8000000000000000 is refused,
    // not wrapped to a negative value. A sign is accepted before decimal digits, but a minus
    // before 0x is not, and neither is a leading space.
    const Case cases[] = {
        {"0", true, 0},
        {"-9223372036854775808", true, INT64_MIN},
        {"9223372036854775807", true, INT64_MAX},
        {"9223372036854775808", false, 0},
        {"0x7fffffffffffffff", true, INT64_MAX},
        {"0x8000000000000000", false, 0},
        {"0x", false, 0},
        {"-0x10", false, 0},
        {"+7", true, 7},
        {"-", false, 0},
        {" 1", false, 0},
        {"", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        int64_t value = 0;
        EXPECT_EQ(c.ok, libmiravo::parseIniInteger(c.text, &value));
        // The output is compared only on success; the rows do not say what it holds after a
        // refusal.
        if (c.ok) {
            EXPECT_EQ(c.value, value);
        }
    }
    // A null text is refused and leaves the caller's value as it was.
    int64_t untouched = 5;
    EXPECT_FALSE(libmiravo::parseIniInteger(nullptr, &untouched));
    EXPECT_EQ(5, untouched);
}

}  // namespace

namespace {

// Calls visit(name, field) for every field read from the INI files.
template <typename Settings, typename Visit>
void forIniFields(Settings* s, Visit visit) {
    visit("mCarManufacturer", &s->mCarManufacturer);
    visit("mCarModel", &s->mCarModel);
    visit("mCarYear", &s->mCarYear);
    visit("mCarId", &s->mCarId);
    visit("mHuName", &s->mHuName);
    visit("mHuManufacturer", &s->mHuManufacturer);
    visit("mHuModel", &s->mHuModel);
    visit("mHuSwBuild", &s->mHuSwBuild);
    visit("mHuSwVersion", &s->mHuSwVersion);
    visit("mHostapdConfPath", &s->mHostapdConfPath);
    visit("mWifiInterface", &s->mWifiInterface);
    visit("mDefaultPassphrase", &s->mDefaultPassphrase);
    visit("mAccessoryPort", &s->mAccessoryPort);
    visit("mDisplayX", &s->mDisplayX);
    visit("mDisplayY", &s->mDisplayY);
    visit("mDisplayWidth", &s->mDisplayWidth);
    visit("mDisplayHeight", &s->mDisplayHeight);
    visit("mScreenWidth", &s->mScreenWidth);
    visit("mScreenHeight", &s->mScreenHeight);
    visit("mPhyWidth", &s->mPhyWidth);
    visit("mPhyHeight", &s->mPhyHeight);
    visit("mDensity", &s->mDensity);
    visit("mRotation", &s->mRotation);
    visit("mFps", &s->mFps);
    visit("mScale", &s->mScale);
    visit("mCropping", &s->mCropping);
    visit("mTouchX", &s->mTouchX);
    visit("mTouchY", &s->mTouchY);
    visit("mEnableInputEvent", &s->mEnableInputEvent);
    visit("mInputDevice", &s->mInputDevice);
    visit("mMediaDevice", &s->mMediaDevice);
    visit("mGuidanceDevice", &s->mGuidanceDevice);
    visit("mVoiceAssistantDevice", &s->mVoiceAssistantDevice);
    visit("mTelephonyDevice", &s->mTelephonyDevice);
    visit("mSystemDevice", &s->mSystemDevice);
    visit("mMicDevice", &s->mMicDevice);
    visit("mMicInitCmd", &s->mMicInitCmd);
    visit("mMicUninitCmd", &s->mMicUninitCmd);
    visit("mAudioEnable", &s->mAudioEnable);
    visit("mConnectTimeout", &s->mConnectTimeout);
    visit("mAutoEnableBt", &s->mAutoEnableBt);
    visit("mAacSupport", &s->mAacSupport);
    visit("mDriverPosition", &s->mDriverPosition);
    visit("mHideClock", &s->mHideClock);
    visit("mHidePhoneSignal", &s->mHidePhoneSignal);
    visit("mHideBatteryLevel", &s->mHideBatteryLevel);
    visit("mPrivateKeyFile", &s->mPrivateKeyFile);
    visit("mClientCertFile", &s->mClientCertFile);
    visit("mRootCertFile", &s->mRootCertFile);
    visit("mPeerOrganization", &s->mPeerOrganization);
    visit("mAcceptExpiredPeerCert", &s->mAcceptExpiredPeerCert);
    visit("mDprint", &s->mDprint);
    visit("mMarkerFolder", &s->mMarkerFolder);
}

// The same for the fields that come from elsewhere: paths, access-point file, connection.
template <typename Settings, typename Visit>
void forOtherFields(Settings* s, Visit visit) {
    visit("mDefaultsPath", &s->mDefaultsPath);
    visit("mUserPath", &s->mUserPath);
    visit("mSsid", &s->mSsid);
    visit("mBssid", &s->mBssid);
    visit("mPassphrase", &s->mPassphrase);
    visit("mChannel", &s->mChannel);
    visit("mSecurityMode", &s->mSecurityMode);
    visit("mAccessPointType", &s->mAccessPointType);
    visit("mVideoWidth", &s->mVideoWidth);
    visit("mVideoHeight", &s->mVideoHeight);
    visit("mVideoWidthMargin", &s->mVideoWidthMargin);
    visit("mVideoHeightMargin", &s->mVideoHeightMargin);
    visit("mVoiceSessionStatus", &s->mVoiceSessionStatus);
    visit("mNightMode", &s->mNightMode);
}

std::string fieldText(const std::string& v) {
    return "\"" + v + "\"";
}
template <typename T>
std::string fieldText(T v) {
    return std::to_string(+v);
}

void changeField(std::string* v) {
    *v += "~";
}
void changeField(bool* v) {
    *v = !*v;
}
template <typename T>
void changeField(T* v) {
    *v = static_cast<T>(*v + 1);
}

// One "name = value" line per field.
std::string describeIni(const MiravoSettings& s) {
    std::string out;
    forIniFields(&s,
                 [&](const char* name, auto* v) { out += name + (" = " + fieldText(*v)) + "\n"; });
    return out;
}
std::string describeOther(const MiravoSettings& s) {
    std::string out;
    forOtherFields(
        &s, [&](const char* name, auto* v) { out += name + (" = " + fieldText(*v)) + "\n"; });
    return out;
}

std::string exampleFile() {
    return VESK_EXAMPLE_CONFIG;
}

}  // namespace

TEST_F(ConfigTest, ExampleFileAsEitherFileGivesTheBuiltInDefaults) {
    MiravoSettings builtIn;
    for (const bool asDefaults : {true, false}) {
        SCOPED_TRACE(asDefaults ? "as the defaults file" : "as the user file");
        log.clear();
        MiravoConfigImpl example;
        const std::string none = dir.file("none.ini");
        const std::string defaultsPath = asDefaults ? exampleFile() : none;
        const std::string userPath = asDefaults ? none : exampleFile();
        example.init(defaultsPath, userPath);
        const MiravoSettings s = example.settings();
        EXPECT_EQ(describeIni(builtIn), describeIni(s));
        builtIn.mDefaultsPath = defaultsPath;
        builtIn.mUserPath = userPath;
        EXPECT_EQ(describeOther(builtIn), describeOther(s));
        EXPECT_EQ(0u, log.count("open " + exampleFile()));
        EXPECT_EQ(0u, log.count("refused"));
    }
}

TEST_F(ConfigTest, ExampleFileNamesEveryKey) {
    // Every field changed first: a key missing from the example leaves its field changed.
    MiravoSettings changed;
    auto change = [](const char*, auto* v) { changeField(v); };
    forIniFields(&changed, change);
    forOtherFields(&changed, change);
    IniDocument example;
    ASSERT_EQ(IniDocument::kLoaded, example.loadFile(exampleFile()));
    MiravoSettings s = changed;
    libmiravo::readIniSettings(example, true, &s);
    EXPECT_EQ(describeIni(MiravoSettings()), describeIni(s));
    EXPECT_EQ(describeOther(changed), describeOther(s));  // Not the files' to set.
    EXPECT_EQ(0u, log.count("refused"));
}
