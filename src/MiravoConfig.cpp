#include "MiravoConfig.h"

#include <random>

#include "FileUtil.h"
#include "NetInterface.h"
#include "VeskLog.h"

namespace libmiravo {

namespace {

// Used by reloadWifiInfo when no hostapd path is configured.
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
    // Built on the first call, which the language makes safe across threads. Callers do not own
    // the pointer.
    static MiravoConfig config;
    return &config;
}

MiravoConfig::MiravoConfig() : mUserSavable(true), mWifiLoaded(false) {}

MiravoConfig::~MiravoConfig() = default;

bool MiravoConfig::init(const std::string& defaultsPath, const std::string& userPath) {
    std::lock_guard<std::mutex> hold(mLock);
    // Merging into a fresh object means that, on a repeated init, a key gone from both files
    // returns to its built-in value.
    MiravoSettings working;  // Built-in defaults, then the defaults file over them.
    mDefaultsPath = defaultsPath;
    mUserPath = userPath;
    veskLog("config path[%s], [%s]", defaultsPath.c_str(), userPath.c_str());
    mkdirByFilePath(userPath);

    if (mDefaults.loadFile(defaultsPath) != IniDocument::kLoaded) {
        veskLog("open %s failed!!!", defaultsPath.c_str());
    } else {
        readIniSettings(mDefaults, true, &working);
        // Taken over only when the defaults file loads; otherwise the current value is put back
        // into `working` further down.
        mDprint = working.mDprint;
    }
    IniDocument::LoadResult user = mUser.loadFile(userPath);
    // A missing file stays savable and is created by the first save. One that exists but cannot be
    // read does not: mUser is empty then, and saving it would wipe the content.
    mUserSavable = user != IniDocument::kUnreadable;
    if (user != IniDocument::kLoaded) veskLog("open %s failed!!!", userPath.c_str());

    // Also runs after a failed load, when the empty document changes nothing.
    readIniSettings(mUser, false, &working);
    working.mDefaultsPath = mDefaultsPath;
    working.mUserPath = mUserPath;
    working.mDprint = mDprint;
    // Values not kept in the files stay as they are.
    working.mSsid = mSsid;
    // A new field that lives only in memory needs a line in this block, or the assignment below
    // resets it to its built-in value.
    working.mBssid = mBssid;
    // Follows the configured default until a hostapd file has been read; after that the passphrase
    // read from it is kept.
    working.mPassphrase = mWifiLoaded ? mPassphrase : working.mDefaultPassphrase;
    working.mChannel = mChannel;
    working.mSecurityMode = mSecurityMode;
    working.mAccessPointType = mAccessPointType;
    working.mVideoWidth = mVideoWidth;
    working.mVideoHeight = mVideoHeight;
    working.mVideoWidthMargin = mVideoWidthMargin;
    working.mVideoHeightMargin = mVideoHeightMargin;
    working.mVoiceSessionStatus = mVoiceSessionStatus;
    working.mNightMode = mNightMode;
    // Assigns only the base part, so the lock and both documents stay as they are.
    static_cast<MiravoSettings&>(*this) = working;

    // Has to follow the assignment, because it works on this object and needs the new interface
    // name and default passphrase.
    readHostapdConf(mHostapdConfPath);
    logSettings();
    return true;
}

// Takes no lock of its own; init calls it with mLock held.
void MiravoConfig::logSettings() const {
    veskLog("car info: manu[%s], model[%s], year[%s], id[%s]", mCarManufacturer.c_str(),
            mCarModel.c_str(), mCarYear.c_str(), mCarId.c_str());
    veskLog("hu  info: manu[%s], model[%s], swbuild[%s], swver[%s]", mHuManufacturer.c_str(),
            mHuModel.c_str(), mHuSwBuild.c_str(), mHuSwVersion.c_str());
    veskLog(
        "display info: x[%d], y[%d], w[%d], h[%d], sw[%d], sh[%d], pw[%d], ph[%d], "
        "density[%d], r[%04X], fps[%d]",
        mDisplayX, mDisplayY, static_cast<int>(mDisplayWidth), static_cast<int>(mDisplayHeight),
        static_cast<int>(mScreenWidth), static_cast<int>(mScreenHeight),
        static_cast<int>(mPhyWidth), static_cast<int>(mPhyHeight), static_cast<int>(mDensity),
        static_cast<unsigned int>(mRotation), mFps);
    veskLog("input info: x[%d], y[%d], input[%d], device[%s]", static_cast<int>(mTouchX),
            static_cast<int>(mTouchY), mEnableInputEvent, mInputDevice.c_str());
    veskLog("audio enable[%d], media[%s], guidance[%s], telephony[%s], system[%s], mic[%s]",
            mAudioEnable, mMediaDevice.c_str(), mGuidanceDevice.c_str(), mTelephonyDevice.c_str(),
            mSystemDevice.c_str(), mMicDevice.c_str());
    veskLog("alsa mic init cmd: %s", mMicInitCmd.c_str());
    veskLog("alsa mic uninit cmd: %s", mMicUninitCmd.c_str());
    veskLog("settings: driver pos[%s]", driverPositionName(mDriverPosition));
    // The passphrase is not among the printed values.
    veskLog("wifi info: conf[%s], ssid[%s], bssid[%s], channel[%d], security[%d], ap type[%d]",
            mHostapdConfPath.c_str(), mSsid.c_str(), mBssid.c_str(), mChannel, mSecurityMode,
            mAccessPointType);
    veskLog("debug: dprint[%d]", mDprint);
}

void MiravoConfig::reloadWifiInfo() {
    std::lock_guard<std::mutex> hold(mLock);
    readHostapdConf(mHostapdConfPath.empty() ? kSystemHostapdConf : mHostapdConfPath);
}

// Expects mLock to be held. When the file cannot be loaded, the Wi-Fi values stay as they were.
void MiravoConfig::readHostapdConf(const std::string& path) {
    IniDocument file;
    if (file.loadFile(path) != IniDocument::kLoaded) return;
    readHostapdSettings(file, this);
    // From now on init keeps the passphrase instead of returning to the default.
    mWifiLoaded = true;
    // The BSSID comes from the network interface, not from the file.
    mBssid = interfaceHardwareAddress(mWifiInterface);
}

// Expects mLock to be held. It writes the whole user document, so keys that no setter touches are
// kept. A failure is only logged: the new value stays in memory and in mUser, and the next save
// tries again.
void MiravoConfig::saveUserFile() {
    if (!mUserSavable) {
        veskLog("save %s skipped: the file could not be read", mUserPath.c_str());
        return;
    }
    std::string error;
    if (!saveFileAtomically(mUserPath, mUser.text(), &error)) {
        veskLog("save %s failed: %s", mUserPath.c_str(), error.c_str());
    }
}

void MiravoConfig::setAudioEnable(bool enable) {
    std::lock_guard<std::mutex> hold(mLock);
    // An unchanged value costs no write to the disk.
    if (enable == mAudioEnable) return;
    veskLog("set audio enable: %d", enable);
    mAudioEnable = enable;
    // Written in a form that parseIniBool reads back.
    mUser.setValue("Audio", "enable", enable ? "true" : "false");
    saveUserFile();
}

void MiravoConfig::setDriverPosition(unsigned char position) {
    std::lock_guard<std::mutex> hold(mLock);
    if (position == mDriverPosition) return;
    veskLog("set driver position: %d", position);
    // Refused before the field or the document changes.
    if (position > 3) {
        veskLog("driver position %d refused", position);
        return;
    }
    mDriverPosition = position;
    mUser.setValue("Settings", "driverPosition", std::to_string(position));
    saveUserFile();
}

// No value is refused, just as the density key has no range in readIniSettings.
void MiravoConfig::setScreenDensity(unsigned short density) {
    std::lock_guard<std::mutex> hold(mLock);
    if (density == mDensity) return;
    mDensity = density;
    mUser.setValue("Display", "density", std::to_string(density));
    saveUserFile();
}

void MiravoConfig::setScreenPhy(unsigned int width, unsigned int height) {
    std::lock_guard<std::mutex> hold(mLock);
    // A change of either side stores both keys, so the pair in the file stays consistent.
    if (width == mPhyWidth && height == mPhyHeight) return;
    veskLog("set screen phy w/h: %d, %d", static_cast<int>(width), static_cast<int>(height));
    // The same minimum of 1 as for the keys in the files; a zero on one side leaves both sides
    // unchanged.
    if (width == 0 || height == 0) {
        veskLog("screen phy of 0 refused");
        return;
    }
    mPhyWidth = width;
    mPhyHeight = height;
    mUser.setValue("Display", "phyWidth", std::to_string(width));
    mUser.setValue("Display", "phyHeight", std::to_string(height));
    saveUserFile();
}

// This size is the touch range that scaleAxis divides by, so it must not become 0. A change
// applies from the next touchGeometry call.
void MiravoConfig::setScreenResolution(unsigned int width, unsigned int height) {
    std::lock_guard<std::mutex> hold(mLock);
    if (width == mScreenWidth && height == mScreenHeight) return;
    veskLog("set screen resolution: %d, %d", static_cast<int>(width), static_cast<int>(height));
    if (width == 0 || height == 0) {
        veskLog("screen resolution of 0 refused");
        return;
    }
    mScreenWidth = width;
    mScreenHeight = height;
    mUser.setValue("Display", "screenWidth", std::to_string(width));
    mUser.setValue("Display", "screenHeight", std::to_string(height));
    saveUserFile();
}

// scaleAxis multiplies by this size and then divides by it, so 0 is refused here as well.
void MiravoConfig::setDisplayResolution(unsigned int width, unsigned int height) {
    std::lock_guard<std::mutex> hold(mLock);
    if (width == mDisplayWidth && height == mDisplayHeight) return;
    veskLog("set display resolution: %d, %d", static_cast<int>(width), static_cast<int>(height));
    if (width == 0 || height == 0) {
        veskLog("display resolution of 0 refused");
        return;
    }
    mDisplayWidth = width;
    mDisplayHeight = height;
    mUser.setValue("Display", "width", std::to_string(width));
    mUser.setValue("Display", "height", std::to_string(height));
    saveUserFile();
}

void MiravoConfig::setCarId(const std::string& id) {
    std::lock_guard<std::mutex> hold(mLock);
    if (id == mCarId) return;
    mCarId = id;
    mUser.setValue("CarInfo", "id", id);
    saveUserFile();
}

// `length` counts the hexadecimal digits without the dashes: 32 gives four groups of eight and 35
// characters. Zero or less gives an empty id. The lock is left to setCarId, because taking the
// non-recursive mutex here too would deadlock.
std::string MiravoConfig::genCarId(int length) {
    static const char kDigits[] = "0123456789abcdef";
    std::random_device seed;
    std::mt19937 engine(seed());
    std::string id;
    for (int i = 0; i < length; ++i) {
        // The dash goes in before a digit, so the id neither starts nor ends with one.
        if (i > 0 && i % 8 == 0) id.push_back('-');
        // The low four bits pick one of the sixteen digits.
        id.push_back(kDigits[engine() & 15]);
    }
    veskLog("-------------gen car id: [%s]", id.c_str());
    setCarId(id);
    return id;
}

// The base part is copied while the lock is held, so its values belong together; later changes do
// not reach the copy.
MiravoSettings MiravoConfig::settings() const {
    std::lock_guard<std::mutex> hold(mLock);
    return *this;
}

// The flag and the geometry are read under one lock, so they describe the same moment.
TouchGeometry MiravoConfig::touchGeometry(bool* inputFromDevice) const {
    std::lock_guard<std::mutex> hold(mLock);
    *inputFromDevice = mEnableInputEvent;
    TouchGeometry g;
    g.displayWidth = mDisplayWidth;
    g.displayHeight = mDisplayHeight;
    g.screenWidth = mScreenWidth;
    g.screenHeight = mScreenHeight;
    g.touchX = mTouchX;
    g.touchY = mTouchY;
    g.cropping = mCropping;
    g.videoWidth = mVideoWidth;
    g.videoHeight = mVideoHeight;
    g.videoWidthMargin = mVideoWidthMargin;
    g.videoHeightMargin = mVideoHeightMargin;
    return g;
}

// Kept in memory only and carried over by init. All four values change under one lock, so
// touchGeometry cannot pair a new size with old margins.
void MiravoConfig::setChosenVideo(unsigned int width, unsigned int height, unsigned int widthMargin,
                                  unsigned int heightMargin) {
    std::lock_guard<std::mutex> hold(mLock);
    mVideoWidth = width;
    mVideoHeight = height;
    mVideoWidthMargin = widthMargin;
    mVideoHeightMargin = heightMargin;
}

// Not written to the user file; init carries the value over.
void MiravoConfig::setVoiceSessionStatus(uint8_t status) {
    std::lock_guard<std::mutex> hold(mLock);
    mVoiceSessionStatus = status;
}

// Memory only as well, so the value does not survive a restart.
void MiravoConfig::setNightMode(bool night) {
    std::lock_guard<std::mutex> hold(mLock);
    mNightMode = night;
}

MiravoConfig::ChosenVideo MiravoConfig::chosenVideo() const {
    std::lock_guard<std::mutex> hold(mLock);
    return {mVideoWidth, mVideoHeight, mVideoWidthMargin, mVideoHeightMargin};
}

uint8_t MiravoConfig::voiceSessionStatus() const {
    std::lock_guard<std::mutex> hold(mLock);
    return mVoiceSessionStatus;
}

}  // namespace libmiravo
