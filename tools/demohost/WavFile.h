#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace demohost {

// 16-bit PCM WAV file written as blocks arrive; the header's sizes are fixed up by finish().
class WavWriter {
public:
    WavWriter() = default;
    ~WavWriter();
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    bool open(const std::string& path, unsigned rate, unsigned channels, unsigned bits);
    bool append(const uint8_t* data, size_t length);
    // Writes the final sizes and closes the file; harmless when not open.
    bool finish();
    bool isOpen() const { return mFile != nullptr; }

private:
    std::FILE* mFile = nullptr;  // Owned.
    uint64_t mDataBytes = 0;     // Sample bytes written.
};

// The format and the sample bytes of a PCM WAV file.
struct WavData {
    unsigned rate = 0;
    unsigned channels = 0;
    unsigned bits = 0;
    std::vector<uint8_t> samples;
};

// Reads a PCM WAV image: the RIFF/WAVE header, a "fmt " chunk with format 1, then the "data"
// chunk; other chunks are skipped. Every size is checked against the bytes there are. False
// with the reason in `error` for anything else.
bool parseWav(const uint8_t* data, size_t length, WavData* out, std::string* error);
bool readWavFile(const std::string& path, WavData* out, std::string* error);

}  // namespace demohost
