#pragma once

#include <cstdint>
#include <string>

namespace libmiravo {

// Built-in Wi-Fi passphrase, used until the access-point file (or "HuConfig"/"defaultPassphrase")
// names another one. Secret: never logged.
extern const char* const kBuiltInWifiPassphrase;

// Connection timeout when the configuration names none, or one of 0 or less.
constexpr int32_t kDefaultConnectTimeoutMs = 15000;

// Every configuration value, with its built-in default. Copyable: the library works on
// snapshots (MiravoConfigImpl::settings()).
struct MiravoSettings {
    // Paths.
    std::string mDefaultsPath;
    std::string mUserPath;
    // Car identity ("CarInfo").
    std::string mCarManufacturer = "Orsilex";
    std::string mCarModel = "Zenq-Link";
    std::string mCarYear = "2024";
    std::string mCarId = "8d11fb57-c7cb-44c6-8599-19d763969437";
    // Head-unit identity ("HuInfo").
    std::string mHuName = "Car multimedia system";
    std::string mHuManufacturer = "Orsilex";
    std::string mHuModel = "Zenq-Linux";
    std::string mHuSwBuild = "Release";
    std::string mHuSwVersion = "V1.0.0";
    // Access point ("HuConfig").
    std::string mHostapdConfPath;
    std::string mWifiInterface = "wlan0";                     // Source of the BSSID and IP address.
    std::string mDefaultPassphrase = kBuiltInWifiPassphrase;  // When the file names none. Secret.
    int32_t mAccessoryPort = 6730;  // TCP port of the Wi-Fi accessory server; 0 for a free one.
    // Display ("Display").
    int32_t mDisplayX = 0;
    int32_t mDisplayY = 0;
    uint32_t mDisplayWidth = 1280;  // Display area; never 0.
    uint32_t mDisplayHeight = 720;  // Never 0.
    uint32_t mScreenWidth = 1280;   // Range of touch coordinates; never 0.
    uint32_t mScreenHeight = 720;   // Never 0.
    uint32_t mPhyWidth = 196;       // Never 0.
    uint32_t mPhyHeight = 112;      // Never 0.
    uint32_t mDensity = 160;
    int32_t mRotation = 0;
    uint8_t mFps = 60;
    uint8_t mScale = 0;
    bool mCropping = true;
    // Input ("Input").
    uint32_t mTouchX = 0;
    uint32_t mTouchY = 0;
    bool mEnableInputEvent = false;
    std::string mInputDevice = "/dev/input/event1";
    // Audio ("Audio").
    std::string mMediaDevice = "softvol-plmusic";
    std::string mGuidanceDevice = "softvol-pltts";
    std::string mVoiceAssistantDevice = "softvol-plvr";
    std::string mTelephonyDevice = "softvol-plcall";
    std::string mSystemDevice = "softvol-plmusic";
    std::string mMicDevice = "mic-normal";
    std::string mMicInitCmd;
    std::string mMicUninitCmd;
    bool mAudioEnable = true;
    // Features ("Features").
    int32_t mConnectTimeout = kDefaultConnectTimeoutMs;
    bool mAutoEnableBt = true;
    bool mAacSupport = true;
    // Wi-Fi (access-point file and interface).
    std::string mSsid;
    std::string mBssid;
    std::string mPassphrase = kBuiltInWifiPassphrase;  // Secret: never logged.
    uint8_t mChannel = 36;
    uint8_t mSecurityMode = 0;     // vesk::WifiSecurityMode; never read from a file.
    uint8_t mAccessPointType = 0;  // vesk::AccessPointType; never read from a file.
    // Settings ("Settings").
    uint8_t mDriverPosition = 0;  // vesk::DriverPosition, 0 to 3.
    bool mHideClock = false;
    bool mHidePhoneSignal = false;
    bool mHideBatteryLevel = false;
    // TLS credentials of the head unit ("HuConfig"): PEM files read at every connection, and
    // how the phone's certificate is checked. No built-in key or certificate.
    std::string mPrivateKeyFile;                  // Unencrypted private key; never logged.
    std::string mClientCertFile;                  // Certificate presented to the phone.
    std::string mRootCertFile;                    // Root the phone's certificate must chain to.
    std::string mPeerOrganization = "Vesk Phone";  // Organisation the phone's certificate names.
    bool mAcceptExpiredPeerCert = true;
    // Video configuration the phone chose.
    uint32_t mVideoWidth = 1280;
    uint32_t mVideoHeight = 720;
    uint32_t mVideoWidthMargin = 0;
    uint32_t mVideoHeightMargin = 0;
    // Runtime.
    uint8_t mVoiceSessionStatus = 2;  // vesk::VoiceSessionStatus; VOICE_SESSION_END.
    bool mNightMode = false;
    bool mDprint = false;  // "Debug"/"dprint" of the defaults file.
    std::string mMarkerFolder = "/tmp";  // "Debug"/"markerFolder": where debug markers are polled.
};

// What the debug-marker timer reads, every 500 ms.
struct DebugMarkerSettings {
    std::string folder;   // MiravoSettings::mMarkerFolder.
    bool dprint = false;  // MiravoSettings::mDprint: touches may be injected.
};

}  // namespace libmiravo
