#include "IniValues.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>

// Header-only use, no wide-character conversion.
#define SI_IMPLEMENTATION
#define SI_NO_CONVERSION
#include <SimpleIni.h>

#include "FileUtil.h"
#include "VeskLog.h"

namespace libmiravo {

const char* const kBuiltInWifiPassphrase = "90817263";

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// ASCII only and independent of the locale, unlike tolower.
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool parseIniInteger(const char* text, int64_t* out) {
    if (text == nullptr || *text == '\0') return false;
    // Hexadecimal takes no sign: "-0x10" goes to the decimal part below and fails at the x.
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        const char* at = text + 2;
        if (*at == '\0') return false;
        uint64_t value = 0;
        for (; *at != '\0'; ++at) {
            int digit = hexDigit(*at);
            // Tested before the shift: a value above 2^60 - 1 would lose its top bits.
            if (digit < 0 || value > (std::numeric_limits<uint64_t>::max() >> 4)) return false;
            value = (value << 4) | static_cast<uint64_t>(digit);
        }
        // 0x7FFFFFFFFFFFFFFF is the largest accepted value; higher bit patterns are not read as
        // negative numbers.
        if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
        *out = static_cast<int64_t>(value);
        return true;
    }
    const char* at = text;
    bool negative = false;
    if (*at == '-' || *at == '+') negative = *at++ == '-';
    if (*at == '\0') return false;
    // Magnitude up to 2^63, which only a negative value may reach.
    const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1;
    uint64_t value = 0;
    for (; *at != '\0'; ++at) {
        if (*at < '0' || *at > '9') return false;
        uint64_t digit = static_cast<uint64_t>(*at - '0');
        // The same as value * 10 + digit > limit, arranged so that it cannot overflow. After
        // 922337203685477580 a digit 8 still fits and gives 2^63, while a 9 is refused.
        if (value > (limit - digit) / 10) return false;
        value = value * 10 + digit;
    }
    // 2^63 needs a minus sign. The negation below is done in unsigned arithmetic, so this
    // magnitude becomes the lowest int64_t without signed overflow.
    if (!negative && value == limit) return false;
    *out = negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
    return true;
}

bool parseIniBool(const char* text, bool* out) {
    if (text == nullptr) return false;
    // The first character decides for most spellings, so "yes", "True" and "1" need no full
    // comparison. An empty string falls to the default case.
    switch (lower(text[0])) {
        case 't':
        case 'y':
        case '1':
            *out = true;
            return true;
        case 'f':
        case 'n':
        case '0':
            *out = false;
            return true;
        case 'o':
            // "on" and "off" share their first letter, so the second one decides; for a lone "o"
            // it is the terminating NUL and the value is refused.
            if (lower(text[1]) == 'n') {
                *out = true;
                return true;
            }
            if (lower(text[1]) == 'f') {
                *out = false;
                return true;
            }
            return false;
        default:
            return false;
    }
}

// Defined here so that users of the header do not need SimpleIni.
struct IniDocument::Data {
    Data() : ini(false, false, false) {}  // Case-insensitive, one value per key, one line each.
    CSimpleIniA ini;
};

IniDocument::IniDocument() : mData(new Data) {}

// Defaulted here because the unique_ptr can only delete Data where the type is complete.
IniDocument::~IniDocument() = default;

IniDocument::LoadResult IniDocument::loadFile(const std::string& path) {
    // Cleared before the read, so that no failure leaves values of the previous file behind.
    clear();
    std::string content;
    const FileRead read = readRegularFile(path, content.max_size(), &content);
    // Only ENOENT counts as missing. MiravoConfig relies on the difference: it may create a
    // missing user file but must not overwrite one it could not read.
    if (read.outcome == FileRead::kCannotOpen && read.error == ENOENT) return kMissing;
    if (read.outcome != FileRead::kRead) return kUnreadable;
    loadText(content);
    return kLoaded;
}

void IniDocument::loadText(const std::string& text) {
    // SimpleIni adds loaded data to what it already holds, so the old content has to go first.
    clear();
    mData->ini.LoadData(text.data(), text.size());
}

void IniDocument::clear() {
    mData->ini.Reset();
}

const char* IniDocument::value(const char* section, const char* key) const {
    return mData->ini.GetValue(section, key, nullptr);
}

void IniDocument::setValue(const char* section, const char* key, const std::string& value) {
    // The null passes no comment for the entry, and the final true replaces an existing value.
    mData->ini.SetValue(section, key, value.c_str(), nullptr, true);
}

std::string IniDocument::text() const {
    std::string out;
    // The false leaves out the UTF-8 signature at the start of the text.
    mData->ini.Save(out, false);
    return out;
}

namespace {

// Readers of one key each: the field keeps its value when the key gives none.
class KeyReader {
public:
    KeyReader(const IniDocument& document, const char* section)
        : mDocument(document), mSection(section) {}

    // An empty value counts here: "media =" clears the field, while numbers and booleans treat an
    // empty value like an absent key.
    void text(const char* key, std::string* field) const {
        const char* value = mDocument.value(mSection, key);
        if (value != nullptr) *field = value;
    }
    void boolean(const char* key, bool* field) const { parseIniBool(get(key), field); }

    // `minimum`..`maximum` after keeping the low bits of the field's width.
    template <typename T>
    void integer(const char* key, T* field, int64_t minimum = std::numeric_limits<int64_t>::min(),
                 int64_t maximum = std::numeric_limits<int64_t>::max()) const {
        const char* value = get(key);
        int64_t parsed;
        // An absent key arrives as null and is refused here, so `value` is never null in the log
        // call below.
        if (!parseIniInteger(value, &parsed)) return;
        // Narrowed before the range test, so the test judges what would be stored: 65537 for an
        // unsigned 16-bit field is checked as 1.
        T kept = static_cast<T>(static_cast<uint64_t>(parsed));
        if (static_cast<int64_t>(kept) < minimum || static_cast<int64_t>(kept) > maximum) {
            veskLog("config [%s] %s = %s refused, keeping %lld", mSection, key,
                    VeskUtil::EscapeForLog(value).c_str(), static_cast<long long>(*field));
            return;
        }
        *field = kept;
    }
    void flag(const char* key, bool* field) const {  // Integer, non-zero is true.
        int64_t parsed;
        if (parseIniInteger(get(key), &parsed)) *field = parsed != 0;
    }

private:
    // Folds an empty value into null, which both parsers refuse, so the field keeps its value.
    const char* get(const char* key) const {
        const char* value = mDocument.value(mSection, key);
        return value != nullptr && *value != '\0' ? value : nullptr;
    }

    const IniDocument& mDocument;
    const char* const mSection;
};

}  // namespace

void readIniSettings(const IniDocument& document, bool withDebug, MiravoSettings* s) {
    KeyReader car(document, "CarInfo");
    car.text("manufacturer", &s->mCarManufacturer);
    car.text("model", &s->mCarModel);
    car.text("year", &s->mCarYear);
    car.text("id", &s->mCarId);

    KeyReader hu(document, "HuInfo");
    hu.text("name", &s->mHuName);
    hu.text("manufacturer", &s->mHuManufacturer);
    hu.text("model", &s->mHuModel);
    hu.text("swBuild", &s->mHuSwBuild);
    hu.text("swVersion", &s->mHuSwVersion);

    KeyReader config(document, "HuConfig");
    config.text("hostapdConfPath", &s->mHostapdConfPath);
    config.text("wifiInterface", &s->mWifiInterface);
    config.text("defaultPassphrase", &s->mDefaultPassphrase);
    config.integer("accessoryPort", &s->mAccessoryPort, 0, 65535);

    // Sizes that are divided by later must not be 0.
    KeyReader display(document, "Display");
    display.integer("x", &s->mDisplayX);
    display.integer("y", &s->mDisplayY);
    // The minimum of 1 matters because scaleAxis divides by the display and screen sizes.
    display.integer("width", &s->mDisplayWidth, 1);
    display.integer("height", &s->mDisplayHeight, 1);
    display.integer("screenWidth", &s->mScreenWidth, 1);
    display.integer("screenHeight", &s->mScreenHeight, 1);
    display.integer("phyWidth", &s->mPhyWidth, 1);
    display.integer("phyHeight", &s->mPhyHeight, 1);
    display.integer("density", &s->mDensity);
    display.integer("rotation", &s->mRotation);
    display.integer("fps", &s->mFps);
    display.integer("scale", &s->mScale);
    display.flag("cropping", &s->mCropping);

    KeyReader input(document, "Input");
    input.integer("touchX", &s->mTouchX);
    input.integer("touchY", &s->mTouchY);
    input.boolean("enableInputEvent", &s->mEnableInputEvent);
    input.text("inputDevice", &s->mInputDevice);

    KeyReader audio(document, "Audio");
    audio.text("media", &s->mMediaDevice);
    audio.text("guidance", &s->mGuidanceDevice);
    audio.text("voiceAssistant", &s->mVoiceAssistantDevice);
    audio.text("telephony", &s->mTelephonyDevice);
    audio.text("system", &s->mSystemDevice);
    audio.text("mic", &s->mMicDevice);
    audio.text("micInitCmd", &s->mMicInitCmd);
    audio.text("micUninitCmd", &s->mMicUninitCmd);
    audio.boolean("enable", &s->mAudioEnable);

    KeyReader features(document, "Features");
    features.integer("connectTimeout", &s->mConnectTimeout);
    features.boolean("autoEnableBt", &s->mAutoEnableBt);
    features.boolean("aacSupport", &s->mAacSupport);

    // The driver position ends in an enum setter that accepts 0 to 3 only.
    KeyReader settings(document, "Settings");
    // The same range as in MiravoConfig::setDriverPosition; change both together.
    settings.integer("driverPosition", &s->mDriverPosition, 0, 3);
    settings.boolean("hideClock", &s->mHideClock);
    settings.boolean("hidePhoneSignal", &s->mHidePhoneSignal);
    settings.boolean("hideBatteryLevel", &s->mHideBatteryLevel);

    KeyReader credentials(document, "HuConfig");
    credentials.text("privateKeyFile", &s->mPrivateKeyFile);
    credentials.text("clientCertFile", &s->mClientCertFile);
    credentials.text("rootCertFile", &s->mRootCertFile);
    credentials.text("peerOrganization", &s->mPeerOrganization);
    credentials.boolean("acceptExpiredPeerCert", &s->mAcceptExpiredPeerCert);

    // MiravoConfig passes true for the defaults file and false for the user file, so the user file
    // cannot change these keys.
    if (withDebug) {
        KeyReader debug(document, "Debug");
        debug.boolean("dprint", &s->mDprint);
        debug.text("markerFolder", &s->mMarkerFolder);
    }
}

// The keys of this file stand outside any section, hence the empty section name. Absent keys
// overwrite the fields with fallbacks, and the one for the passphrase is mDefaultPassphrase, so
// readIniSettings has to run first.
void readHostapdSettings(const IniDocument& document, MiravoSettings* s) {
    const char* ssid = document.value("", "ssid");
    s->mSsid = ssid != nullptr ? ssid : "CarWifi";
    const char* passphrase = document.value("", "wpa_passphrase");
    s->mPassphrase = passphrase != nullptr ? passphrase : s->mDefaultPassphrase;
    int64_t channel;
    // An absent, empty or malformed channel fails to parse and gives 36.
    s->mChannel = parseIniInteger(document.value("", "channel"), &channel)
                      ? static_cast<uint8_t>(static_cast<uint64_t>(channel))
                      : 36;
}

namespace {

// A write may take only part of the data, so the loop goes on from `done`. An interrupted call is
// repeated; other errors end the save.
bool writeAll(int fd, const std::string& content) {
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Follows symbolic links from `path` to the name they end at, which need not exist; a relative
// link target counts from the link's folder. False with `err` set for a loop or an unreadable
// link.
bool followLinks(const std::string& path, std::string* target, int* err) {
    std::string current = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat info;
        if (lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
            *target = current;
            return true;
        }
        char link[PATH_MAX];
        ssize_t n = readlink(current.c_str(), link, sizeof(link));
        if (n < 0) {
            *err = errno;
            return false;
        }
        if (n == 0 || static_cast<size_t>(n) >= sizeof(link)) {
            *err = n == 0 ? ENOENT : ENAMETOOLONG;
            return false;
        }
        std::string next(link, static_cast<size_t>(n));
        size_t slash = current.rfind('/');
        if (next[0] != '/' && slash != std::string::npos) {
            next = current.substr(0, slash + 1) + next;
        }
        current = next;
    }
    *err = ELOOP;
    return false;
}

}  // namespace

bool saveFileAtomically(const std::string& path, const std::string& content, std::string* error) {
    // A link stays a link: the file it leads to is replaced, in that file's folder.
    std::string file;
    int linkErrno = 0;
    if (!followLinks(path, &file, &linkErrno)) {
        *error = strerror(linkErrno);
        return false;
    }
    const std::string temporary = file + ".tmp";
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = strerror(errno);
        return false;
    }
    bool ok = writeAll(fd, content) && fsync(fd) == 0;
    int savedErrno = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        savedErrno = errno;
    }
    if (ok && rename(temporary.c_str(), file.c_str()) != 0) {
        ok = false;
        savedErrno = errno;
    }
    if (!ok) {
        unlink(temporary.c_str());
        *error = strerror(savedErrno);
        return false;
    }
    size_t slash = file.rfind('/');
    std::string folder =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : file.substr(0, slash));
    int dirFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        fsync(dirFd);
        close(dirFd);
    }
    return true;
}

}  // namespace libmiravo
