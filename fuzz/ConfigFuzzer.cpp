// The configuration reader as a pure function of bytes: the input is one INI file, read over
// the built-in defaults and as an access-point file. Values the library would divide by or hand
// to an enum setter must never come out of it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "IniValues.h"
#include "MiravoSettings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    libmiravo::IniDocument document;
    document.loadText(text);
    libmiravo::MiravoSettings settings;
    libmiravo::readIniSettings(document, true, &settings);
    if (settings.mDisplayWidth == 0 || settings.mDisplayHeight == 0 || settings.mScreenWidth == 0 ||
        settings.mScreenHeight == 0 || settings.mPhyWidth == 0 || settings.mPhyHeight == 0 ||
        settings.mDriverPosition > 3) {
        abort();
    }
    libmiravo::readHostapdSettings(document, &settings);
    document.text();
    int64_t value;
    libmiravo::parseIniInteger(text.c_str(), &value);
    bool flag;
    libmiravo::parseIniBool(text.c_str(), &flag);
    return 0;
}
