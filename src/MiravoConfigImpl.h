#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include "HostInput.h"
#include "IniValues.h"
#include "MiravoConfig.h"
#include "MiravoSettings.h"

namespace libmiravo {

// Process-wide configuration: user file over defaults file over built-in defaults, the
// access-point file, the Wi-Fi interface's hardware address. Read as settings() snapshots (a
// connection takes one when it begins) and through the accessors; written by init and the
// setters; all under one lock, which a setter lets go before it writes the user file. The
// host's face is MiravoConfig; MiravoConfig::instance() is this object.
class MiravoConfigImpl final : public MiravoConfig {
public:
    static MiravoConfigImpl* instance();

    MiravoConfigImpl();  // Tests make their own; the library uses instance().
    ~MiravoConfigImpl();
    MiravoConfigImpl(const MiravoConfigImpl&) = delete;
    MiravoConfigImpl& operator=(const MiravoConfigImpl&) = delete;

    // Loads both files and the access-point file; always true.
    bool init(const std::string& defaultsPath, const std::string& userPath);
    // Re-reads the access-point file named by the configuration ("/etc/hostapd.conf" when none);
    // the access-point values then also go to `run` (a connection's snapshot) when given.
    void reloadWifiInfo(MiravoSettings* run = nullptr);

    Values values() const override;
    // Each changes nothing when the value is the current one, or before init; otherwise stores
    // it and saves the user file. Values that the file reader would refuse are refused here too.
    void setAudioEnable(bool enable) override;
    void setDriverPosition(unsigned char position) override;
    void setScreenDensity(unsigned short density) override;
    void setScreenPhy(unsigned int width, unsigned int height) override;
    void setScreenResolution(unsigned int width, unsigned int height) override;
    void setDisplayResolution(unsigned int width, unsigned int height) override;
    void setCarId(const std::string& id) override;
    // `length` random lower-case hex digits, '-' before every eighth; stored with setCarId.
    std::string genCarId(int length) override;

    // Copy of every value, taken under the lock.
    MiravoSettings settings() const;
    DebugMarkerSettings debugMarkerSettings() const;
    // The touch transform's values and whether the touch panel reader (not the host) is the
    // touch source; for every touch, without copying the rest.
    TouchGeometry touchGeometry(bool* inputFromDevice) const;
    bool nightMode() const;
    // Values the running connection writes back.
    void setChosenVideo(unsigned int width, unsigned int height, unsigned int widthMargin,
                        unsigned int heightMargin);
    void setVoiceSessionStatus(uint8_t status);
    void setNightMode(bool night);
    // And what it reads back of them while it runs, without copying the rest.
    struct ChosenVideo {
        uint32_t width;
        uint32_t height;
        uint32_t widthMargin;
        uint32_t heightMargin;
    };
    ChosenVideo chosenVideo() const;
    // Waits until no setter is saving, at most until `deadline`; false when one still is. The
    // exit handler calls it, so that a change made just before the process ends is on storage.
    bool finishSaves(std::chrono::steady_clock::time_point deadline);
    uint8_t voiceSessionStatus() const;

private:
    void readHostapdConf(const std::string& path);  // Under mLock.
    void logSettings() const;                       // Under mLock.
    // Runs `change` under mLock; when it changed something, saves the user document as it is
    // then, under mSaveLock only, so that readers never wait for the file.
    void changeAndSave(const std::function<bool()>& change);

    // Held by init and by a setter until its save is done, taken before mLock: saves run one at
    // a time, each writing the document as it was after its own change or a later one.
    std::mutex mSaveLock;
    mutable std::mutex mLock;  // Guards everything below.
    MiravoSettings mSettings;  // Every value.
    std::string mUserPath;     // Where the setters save the user document.
    IniDocument mDefaults;     // The defaults file as loaded.
    IniDocument mUser;         // The user file as loaded, plus what the setters changed.
    bool mLoaded;              // init has run.
    bool mUserSavable;  // False without a user file path, or when the file could not be read.
    bool mWifiLoaded;   // An access-point file has been read.
};

}  // namespace libmiravo
