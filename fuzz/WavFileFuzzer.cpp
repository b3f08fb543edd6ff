// The demo host's WAV reader as a pure function of bytes: whatever the file, the samples it
// hands out lie inside the input and the format it accepts is one it can play.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "WavFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    demohost::WavData wav;
    std::string error;
    if (demohost::parseWav(data, size, &wav, &error)) {
        if (wav.samples.size() > size || wav.bits != 16 || wav.channels == 0 || wav.rate == 0) {
            abort();
        }
    } else if (error.empty()) {
        abort();
    }
    return 0;
}
