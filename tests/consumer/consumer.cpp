// The smallest host: one listener, the instance, a refused start, then the configuration's
// setters through a user file that is a symbolic link into another folder. Exits 0 when the
// library answers as a fresh one should.
#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "IMiravo.h"
#include "MiravoConfig.h"

namespace {

class Session final : public libmiravo::ISessionListener {
public:
    void onStateChanged(libmiravo::State) override { ++changes; }
    void onVoiceSession(uint8_t) override {}
    void onAudioFocusRequest(uint8_t) override {}
    void onVideoFocus(uint8_t) override {}
    int changes = 0;
};

bool check(bool ok, const char* what) {
    if (!ok) std::printf("consumer: %s FAILED\n", what);
    return ok;
}

bool write(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    return static_cast<bool>(out);
}

std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> entries(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(dir);
    }
    return names;
}

bool isHexId(const std::string& id) {
    if (id.size() != 35) return false;
    for (size_t i = 0; i < id.size(); ++i) {
        const bool dash = i % 9 == 8;
        const char c = id[i];
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// The host's settings through a linked user file: <root>/etc/user.ini leads to
// <root>/data/user.ini. The link stays, the file it leads to takes the new values, nothing
// else is left in either folder, and a reload reads them back.
bool linkedUserFile(libmiravo::IMiravo* miravo) {
    char pattern[] = "/tmp/miravo-consumer-XXXXXX";
    if (!check(mkdtemp(pattern) != nullptr, "temporary folder")) return false;
    const std::string root = pattern;
    const std::string etc = root + "/etc", data = root + "/data";
    const std::string defaults = root + "/defaults.ini", link = etc + "/user.ini";
    const std::string target = data + "/user.ini", linkHolds = "../data/user.ini";
    bool ok = check(mkdir(etc.c_str(), 0755) == 0 && mkdir(data.c_str(), 0755) == 0, "folders") &&
              // A free accessory port, and the debug markers in this folder.
              check(write(defaults,
                          "[HuConfig]\naccessoryPort = 0\n[Debug]\nmarkerFolder = " + root + "\n"),
                    "defaults file") &&
              check(write(target, "[Audio]\nmedia = hw:1\n"), "user file") &&
              check(symlink(linkHolds.c_str(), link.c_str()) == 0, "link");

    libmiravo::MiravoConfig* config = libmiravo::MiravoConfig::instance();
    std::string id;
    if (ok) {
        ok = check(config == libmiravo::MiravoConfig::instance(), "one configuration") &&
             check(miravo->init(defaults, link), "init");
    }
    if (ok) {
        const libmiravo::MiravoConfig::Values before = config->values();
        ok = check(before.driverPosition == 0 && before.displayWidth == 1280 &&
                       before.displayHeight == 720 && before.audioEnable,
                   "built-in values");
        config->setDriverPosition(1);
        config->setDisplayResolution(1024, 600);
        id = config->genCarId(32);
        const libmiravo::MiravoConfig::Values after = config->values();
        ok = check(isHexId(id), "generated car id") && check(after.carId == id, "car id read") &&
             check(after.driverPosition == 1 && after.displayWidth == 1024 &&
                       after.displayHeight == 600,
                   "new values read") &&
             ok;
    }
    if (ok) {
        struct stat info;
        char held[PATH_MAX] = {};
        const ssize_t n = readlink(link.c_str(), held, sizeof(held) - 1);
        ok = check(lstat(link.c_str(), &info) == 0 && S_ISLNK(info.st_mode), "link stays") &&
             check(n >= 0 && linkHolds == held, "link target unchanged") &&
             check(read(target) ==
                       "[Audio]\nmedia = hw:1\n\n\n[Settings]\ndriverPosition = 1\n"
                       "\n\n[Display]\nwidth = 1024\nheight = 600\n\n\n"
                       "[CarInfo]\nid = " +
                           id + "\n",
                   "file the link leads to") &&
             check(entries(etc) == std::vector<std::string>{"user.ini"}, "nothing beside link") &&
             check(entries(data) == std::vector<std::string>{"user.ini"}, "nothing beside file");
    }
    if (ok) {
        // Read back as the next start of the head unit would.
        ok = check(miravo->init(defaults, link), "init again") &&
             check(config->values().carId == id && config->values().driverPosition == 1,
                   "values reloaded");
    }
    for (const std::string& file : {link, target, defaults}) unlink(file.c_str());
    for (const std::string& folder : {etc, data, root}) rmdir(folder.c_str());
    return ok;
}

}  // namespace

int main() {
    Session session;
    libmiravo::IMiravo* miravo = libmiravo::IMiravo::instance();
    miravo->setSessionListeners(&session, nullptr, nullptr);
    miravo->start(libmiravo::ConnectUsb);  // Refused: no USB accessory in this build.
    bool ok = check(miravo->getState() == libmiravo::State::Disconnect && !miravo->isRunning() &&
                        session.changes == 0 && miravo == libmiravo::IMiravo::instance(),
                    "fresh instance");
    ok = linkedUserFile(miravo) && ok;
    std::printf("consumer: %s\n", ok ? "ok" : "FAILED");
    return ok ? 0 : 1;
}
