#include "MiravoConfigImpl.h"

#include <random>
#include <thread>

#include "FileUtil.h"
#include "NetInterface.h"
#include "VeskLog.h"

namespace libmiravo {

namespace {

const char* const kSystemHostapdConf = "/etc/hostapd.conf";

const char* driverPositionName(uint8_t position) {
    switch (position) {
        case 0:
            return "left";
        case 1:
            return "right";
        case 2:
            return "center";
        default:
            return "unknow";
    }
}

}  // namespace

MiravoConfig* MiravoConfig::instance() {
    return MiravoConfigImpl::instance();
}

MiravoConfigImpl* MiravoConfigImpl::instance() {
    // Never destroyed: a run or a host thread may use it until the process ends.
    static MiravoConfigImpl* const config = new MiravoConfigImpl;
    return config;
}

MiravoConfigImpl::MiravoConfigImpl() : mLoaded(false), mUserSavable(false), mWifiLoaded(false) {}

MiravoConfigImpl::~MiravoConfigImpl() = default;

bool MiravoConfigImpl::init(const std::string& defaultsPath, const std::string& userPath) {
    std::lock_guard<std::mutex> saving(mSaveLock);  // No save of the document being replaced.
    std::lock_guard<std::mutex> hold(mLock);
    MiravoSettings working;  // Built-in defaults, then the defaults file over them.
    mUserPath = userPath;
    veskLog("config path[%s], [%s]", defaultsPath.c_str(), userPath.c_str());
    mkdirByFilePath(userPath);

    if (mDefaults.loadFile(defaultsPath) != IniDocument::kLoaded) {
        veskLog("open %s failed!!!", defaultsPath.c_str());
    } else {
        readIniSettings(mDefaults, true, &working);
        mSettings.mDprint = working.mDprint;
    }
    IniDocument::LoadResult user = mUser.loadFile(userPath);
    mUserSavable = !userPath.empty() && user != IniDocument::kUnreadable;
    mLoaded = true;
    if (user != IniDocument::kLoaded) veskLog("open %s failed!!!", userPath.c_str());

    readIniSettings(mUser, false, &working);
    working.mDefaultsPath = defaultsPath;
    working.mUserPath = userPath;
    working.mDprint = mSettings.mDprint;
    // Values not kept in the files stay as they are.
    working.mSsid = mSettings.mSsid;
    working.mBssid = mSettings.mBssid;
    working.mPassphrase = mWifiLoaded ? mSettings.mPassphrase : working.mDefaultPassphrase;
    working.mChannel = mSettings.mChannel;
    working.mSecurityMode = mSettings.mSecurityMode;
    working.mAccessPointType = mSettings.mAccessPointType;
    working.mVideoWidth = mSettings.mVideoWidth;
    working.mVideoHeight = mSettings.mVideoHeight;
    working.mVideoWidthMargin = mSettings.mVideoWidthMargin;
    working.mVideoHeightMargin = mSettings.mVideoHeightMargin;
    working.mVoiceSessionStatus = mSettings.mVoiceSessionStatus;
    working.mNightMode = mSettings.mNightMode;
    mSettings = working;

    readHostapdConf(mSettings.mHostapdConfPath);
    logSettings();
    return true;
}

void MiravoConfigImpl::logSettings() const {
    veskLog("car info: manu[%s], model[%s], year[%s], id[%s]", mSettings.mCarManufacturer.c_str(),
            mSettings.mCarModel.c_str(), mSettings.mCarYear.c_str(), mSettings.mCarId.c_str());
    veskLog("hu  info: manu[%s], model[%s], swbuild[%s], swver[%s]",
            mSettings.mHuManufacturer.c_str(), mSettings.mHuModel.c_str(),
            mSettings.mHuSwBuild.c_str(), mSettings.mHuSwVersion.c_str());
    veskLog(
        "display info: x[%d], y[%d], w[%d], h[%d], sw[%d], sh[%d], pw[%d], ph[%d], "
        "density[%d], r[%04X], fps[%d]",
        mSettings.mDisplayX, mSettings.mDisplayY, static_cast<int>(mSettings.mDisplayWidth),
        static_cast<int>(mSettings.mDisplayHeight), static_cast<int>(mSettings.mScreenWidth),
        static_cast<int>(mSettings.mScreenHeight), static_cast<int>(mSettings.mPhyWidth),
        static_cast<int>(mSettings.mPhyHeight), static_cast<int>(mSettings.mDensity),
        static_cast<unsigned int>(mSettings.mRotation), mSettings.mFps);
    veskLog("input info: x[%d], y[%d], input[%d], device[%s]", static_cast<int>(mSettings.mTouchX),
            static_cast<int>(mSettings.mTouchY), mSettings.mEnableInputEvent,
            mSettings.mInputDevice.c_str());
    veskLog("audio enable[%d], media[%s], guidance[%s], telephony[%s], system[%s], mic[%s]",
            mSettings.mAudioEnable, mSettings.mMediaDevice.c_str(),
            mSettings.mGuidanceDevice.c_str(), mSettings.mTelephonyDevice.c_str(),
            mSettings.mSystemDevice.c_str(), mSettings.mMicDevice.c_str());
    veskLog("alsa mic init cmd: %s", mSettings.mMicInitCmd.c_str());
    veskLog("alsa mic uninit cmd: %s", mSettings.mMicUninitCmd.c_str());
    veskLog("settings: driver pos[%s]", driverPositionName(mSettings.mDriverPosition));
    veskLog("wifi info: conf[%s], ssid[%s], bssid[%s], channel[%d], security[%d], ap type[%d]",
            mSettings.mHostapdConfPath.c_str(), mSettings.mSsid.c_str(), mSettings.mBssid.c_str(),
            mSettings.mChannel, mSettings.mSecurityMode, mSettings.mAccessPointType);
    veskLog("debug: dprint[%d]", mSettings.mDprint);
}

void MiravoConfigImpl::reloadWifiInfo(MiravoSettings* run) {
    std::lock_guard<std::mutex> hold(mLock);
    readHostapdConf(mSettings.mHostapdConfPath.empty() ? kSystemHostapdConf
                                                       : mSettings.mHostapdConfPath);
    if (run == nullptr) return;
    run->mSsid = mSettings.mSsid;
    run->mBssid = mSettings.mBssid;
    run->mPassphrase = mSettings.mPassphrase;
    run->mChannel = mSettings.mChannel;
}

void MiravoConfigImpl::readHostapdConf(const std::string& path) {
    IniDocument file;
    if (file.loadFile(path) != IniDocument::kLoaded) return;
    readHostapdSettings(file, &mSettings);
    mWifiLoaded = true;
    mSettings.mBssid = interfaceHardwareAddress(mSettings.mWifiInterface);
}

void MiravoConfigImpl::changeAndSave(const std::function<bool()>& change) {
    std::lock_guard<std::mutex> saving(mSaveLock);
    std::string path;
    std::string text;
    {
        std::lock_guard<std::mutex> hold(mLock);
        if (!mLoaded) {
            veskLog("config change refused: init has not run");
            return;
        }
        if (!change()) return;
        if (mUserPath.empty()) {
            veskLog("save skipped: no user file");
            return;
        }
        if (!mUserSavable) {
            veskLog("save %s skipped: the file could not be read", mUserPath.c_str());
            return;
        }
        path = mUserPath;
        text = mUser.text();
    }
    std::string error;
    if (!saveFileAtomically(path, text, &error)) {
        veskLog("save %s failed: %s", path.c_str(), error.c_str());
    }
}

bool MiravoConfigImpl::finishSaves(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        if (mSaveLock.try_lock()) {
            mSaveLock.unlock();
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void MiravoConfigImpl::setAudioEnable(bool enable) {
    changeAndSave([&] {
        if (enable == mSettings.mAudioEnable) return false;
        veskLog("set audio enable: %d", enable);
        mSettings.mAudioEnable = enable;
        mUser.setValue("Audio", "enable", enable ? "true" : "false");
        return true;
    });
}

void MiravoConfigImpl::setDriverPosition(unsigned char position) {
    changeAndSave([&] {
        if (position == mSettings.mDriverPosition) return false;
        veskLog("set driver position: %d", position);
        if (position > 3) {
            veskLog("driver position %d refused", position);
            return false;
        }
        mSettings.mDriverPosition = position;
        mUser.setValue("Settings", "driverPosition", std::to_string(position));
        return true;
    });
}

void MiravoConfigImpl::setScreenDensity(unsigned short density) {
    changeAndSave([&] {
        if (density == mSettings.mDensity) return false;
        mSettings.mDensity = density;
        mUser.setValue("Display", "density", std::to_string(density));
        return true;
    });
}

void MiravoConfigImpl::setScreenPhy(unsigned int width, unsigned int height) {
    changeAndSave([&] {
        if (width == mSettings.mPhyWidth && height == mSettings.mPhyHeight) return false;
        veskLog("set screen phy w/h: %d, %d", static_cast<int>(width), static_cast<int>(height));
        if (width == 0 || height == 0) {
            veskLog("screen phy of 0 refused");
            return false;
        }
        mSettings.mPhyWidth = width;
        mSettings.mPhyHeight = height;
        mUser.setValue("Display", "phyWidth", std::to_string(width));
        mUser.setValue("Display", "phyHeight", std::to_string(height));
        return true;
    });
}

void MiravoConfigImpl::setScreenResolution(unsigned int width, unsigned int height) {
    changeAndSave([&] {
        if (width == mSettings.mScreenWidth && height == mSettings.mScreenHeight) return false;
        veskLog("set screen resolution: %d, %d", static_cast<int>(width), static_cast<int>(height));
        if (width == 0 || height == 0) {
            veskLog("screen resolution of 0 refused");
            return false;
        }
        mSettings.mScreenWidth = width;
        mSettings.mScreenHeight = height;
        mUser.setValue("Display", "screenWidth", std::to_string(width));
        mUser.setValue("Display", "screenHeight", std::to_string(height));
        return true;
    });
}

void MiravoConfigImpl::setDisplayResolution(unsigned int width, unsigned int height) {
    changeAndSave([&] {
        if (width == mSettings.mDisplayWidth && height == mSettings.mDisplayHeight) return false;
        veskLog("set display resolution: %d, %d", static_cast<int>(width),
                static_cast<int>(height));
        if (width == 0 || height == 0) {
            veskLog("display resolution of 0 refused");
            return false;
        }
        mSettings.mDisplayWidth = width;
        mSettings.mDisplayHeight = height;
        mUser.setValue("Display", "width", std::to_string(width));
        mUser.setValue("Display", "height", std::to_string(height));
        return true;
    });
}

void MiravoConfigImpl::setCarId(const std::string& id) {
    changeAndSave([&] {
        if (id == mSettings.mCarId) return false;
        mSettings.mCarId = id;
        mUser.setValue("CarInfo", "id", id);
        return true;
    });
}

std::string MiravoConfigImpl::genCarId(int length) {
    static const char kDigits[] = "0123456789abcdef";
    std::random_device seed;
    std::mt19937 engine(seed());
    std::string id;
    for (int i = 0; i < length; ++i) {
        if (i > 0 && i % 8 == 0) id.push_back('-');
        id.push_back(kDigits[engine() & 15]);
    }
    veskLog("-------------gen car id: [%s]", id.c_str());
    setCarId(id);
    return id;
}

MiravoConfig::Values MiravoConfigImpl::values() const {
    std::lock_guard<std::mutex> hold(mLock);
    Values v;
    v.carId = mSettings.mCarId;
    v.audioEnable = mSettings.mAudioEnable;
    v.driverPosition = mSettings.mDriverPosition;
    v.density = mSettings.mDensity;
    v.phyWidth = mSettings.mPhyWidth;
    v.phyHeight = mSettings.mPhyHeight;
    v.screenWidth = mSettings.mScreenWidth;
    v.screenHeight = mSettings.mScreenHeight;
    v.displayWidth = mSettings.mDisplayWidth;
    v.displayHeight = mSettings.mDisplayHeight;
    return v;
}

MiravoSettings MiravoConfigImpl::settings() const {
    std::lock_guard<std::mutex> hold(mLock);
    return mSettings;
}

DebugMarkerSettings MiravoConfigImpl::debugMarkerSettings() const {
    std::lock_guard<std::mutex> hold(mLock);
    DebugMarkerSettings markers;
    markers.folder = mSettings.mMarkerFolder;
    markers.dprint = mSettings.mDprint;
    return markers;
}

bool MiravoConfigImpl::nightMode() const {
    std::lock_guard<std::mutex> hold(mLock);
    return mSettings.mNightMode;
}

TouchGeometry MiravoConfigImpl::touchGeometry(bool* inputFromDevice) const {
    std::lock_guard<std::mutex> hold(mLock);
    *inputFromDevice = mSettings.mEnableInputEvent;
    TouchGeometry g;
    g.displayWidth = mSettings.mDisplayWidth;
    g.displayHeight = mSettings.mDisplayHeight;
    g.screenWidth = mSettings.mScreenWidth;
    g.screenHeight = mSettings.mScreenHeight;
    g.touchX = mSettings.mTouchX;
    g.touchY = mSettings.mTouchY;
    g.cropping = mSettings.mCropping;
    g.videoWidth = mSettings.mVideoWidth;
    g.videoHeight = mSettings.mVideoHeight;
    g.videoWidthMargin = mSettings.mVideoWidthMargin;
    g.videoHeightMargin = mSettings.mVideoHeightMargin;
    return g;
}

void MiravoConfigImpl::setChosenVideo(unsigned int width, unsigned int height,
                                      unsigned int widthMargin, unsigned int heightMargin) {
    std::lock_guard<std::mutex> hold(mLock);
    mSettings.mVideoWidth = width;
    mSettings.mVideoHeight = height;
    mSettings.mVideoWidthMargin = widthMargin;
    mSettings.mVideoHeightMargin = heightMargin;
}

void MiravoConfigImpl::setVoiceSessionStatus(uint8_t status) {
    std::lock_guard<std::mutex> hold(mLock);
    mSettings.mVoiceSessionStatus = status;
}

void MiravoConfigImpl::setNightMode(bool night) {
    std::lock_guard<std::mutex> hold(mLock);
    mSettings.mNightMode = night;
}

MiravoConfigImpl::ChosenVideo MiravoConfigImpl::chosenVideo() const {
    std::lock_guard<std::mutex> hold(mLock);
    return {mSettings.mVideoWidth, mSettings.mVideoHeight, mSettings.mVideoWidthMargin,
            mSettings.mVideoHeightMargin};
}

uint8_t MiravoConfigImpl::voiceSessionStatus() const {
    std::lock_guard<std::mutex> hold(mLock);
    return mSettings.mVoiceSessionStatus;
}

}  // namespace libmiravo
