#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "MiravoSettings.h"

namespace libmiravo {

// Integer of an INI value: decimal with an optional sign, or "0x"/"0X" and hexadecimal digits,
// making up the whole value and fitting 64 bits. False (and `out` untouched) otherwise.
bool parseIniInteger(const char* text, int64_t* out);
// Boolean of an INI value: true for t, y, 1 or "on", false for f, n, 0 or "of" at its start
// (either case). False (and `out` untouched) for anything else.
bool parseIniBool(const char* text, bool* out);

// One INI document: case-insensitive sections and keys, one value per key.
class IniDocument {
public:
    enum LoadResult { kLoaded, kMissing, kUnreadable };

    IniDocument();
    ~IniDocument();
    IniDocument(const IniDocument&) = delete;
    IniDocument& operator=(const IniDocument&) = delete;

    // Replaces the content with the file's; kMissing when there is no such file, kUnreadable
    // when it exists but cannot be read (the document is then empty).
    LoadResult loadFile(const std::string& path);
    void loadText(const std::string& text);
    void clear();
    // The value, or null when the key is absent. Valid until the document changes.
    const char* value(const char* section, const char* key) const;
    void setValue(const char* section, const char* key, const std::string& value);
    // Every section and key, written with a space on each side of "=".
    std::string text() const;

private:
    struct Data;
    std::unique_ptr<Data> mData;  // Owned parser state.
};

// Reads every key of the configuration table from `document` into `settings`, keeping the value
// already there for a key that is absent, empty (numbers and booleans) or refused. "Debug" keys
// only with `withDebug`. A refused value is logged.
void readIniSettings(const IniDocument& document, bool withDebug, MiravoSettings* settings);

// Wi-Fi values of an access-point file ("ssid", "wpa_passphrase", "channel").
void readHostapdSettings(const IniDocument& document, MiravoSettings* settings);

// Replaces the file `path` with `content` atomically: a temporary file beside it, fsync,
// rename, fsync of the folder. When `path` is a symbolic link (or a chain of them) the file it
// leads to is replaced and the link stays. False with `error` set on failure; the old file
// then stays.
bool saveFileAtomically(const std::string& path, const std::string& content, std::string* error);

}  // namespace libmiravo
