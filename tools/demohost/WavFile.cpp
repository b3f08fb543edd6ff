/*
 * Writes PCM WAV files as a stream and reads them back from memory. The writer puts out a header
 * with zero sizes, appends samples and patches two size fields in finish(), which open() and the
 * destructor also call. The reader walks the chunks up to the first "data" chunk and needs the
 * format before it. Numbers are built and read byte by byte in little-endian order, whatever the
 * host's order or alignment.
 */
#include "WavFile.h"

#include <fstream>
#include <iterator>

namespace demohost {

namespace {

void put16(std::string* out, unsigned v) {
    out->push_back(static_cast<char>(v & 0xff));
    out->push_back(static_cast<char>((v >> 8) & 0xff));
}

void put32(std::string* out, uint32_t v) {
    put16(out, v & 0xffff);
    put16(out, v >> 16);
}

// Always 44 bytes: 12 for RIFF/WAVE, 24 for the fmt chunk and 8 for the data chunk's head.
// finish() relies on this layout for its offsets.
std::string header(unsigned rate, unsigned channels, unsigned bits, uint32_t dataBytes) {
    const unsigned blockAlign = channels * bits / 8;
    std::string h = "RIFF";
    // The RIFF size leaves out its own 8-byte head, so it is 44 - 8 = 36 plus the samples.
    put32(&h, 36 + dataBytes);
    h += "WAVEfmt ";
    put32(&h, 16);
    put16(&h, 1);  // PCM.
    put16(&h, channels);
    put32(&h, rate);
    // Bytes per second: 48000 Hz with 2 channels of 16 bits gives 48000 * 4 = 192000.
    put32(&h, rate * blockAlign);
    put16(&h, blockAlign);
    put16(&h, bits);
    h += "data";
    put32(&h, dataBytes);
    return h;
}

uint32_t get16(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8);
}

uint32_t get32(const uint8_t* p) {
    return get16(p) | (get16(p + 2) << 16);
}

}  // namespace

WavWriter::~WavWriter() {
    finish();
}

bool WavWriter::open(const std::string& path, unsigned rate, unsigned channels, unsigned bits) {
    finish();
    mFile = std::fopen(path.c_str(), "wb");
    if (mFile == nullptr) return false;
    mDataBytes = 0;
    const std::string h = header(rate, channels, bits, 0);
    return std::fwrite(h.data(), 1, h.size(), mFile) == h.size();
}

bool WavWriter::append(const uint8_t* data, size_t length) {
    if (mFile == nullptr) return false;
    mDataBytes += length;
    return std::fwrite(data, 1, length, mFile) == length;
}

bool WavWriter::finish() {
    if (mFile == nullptr) return true;
    // A RIFF size is 32 bits: a longer recording keeps the largest size it can state.
    const uint32_t bytes =
        mDataBytes > 0xffffffffu - 36 ? 0xffffffffu - 36 : static_cast<uint32_t>(mDataBytes);
    std::string sizes;
    put32(&sizes, 36 + bytes);
    bool ok = std::fseek(mFile, 4, SEEK_SET) == 0 && std::fwrite(sizes.data(), 1, 4, mFile) == 4;
    sizes.clear();
    put32(&sizes, bytes);
    // Offset 40 is the data chunk's size, the last 4 bytes of the header; offset 4 above is the
    // RIFF size.
    ok = ok && std::fseek(mFile, 40, SEEK_SET) == 0 && std::fwrite(sizes.data(), 1, 4, mFile) == 4;
    ok = std::fclose(mFile) == 0 && ok;
    mFile = nullptr;
    return ok;
}

// On failure `out` may already hold the format, so use it only after true.
bool parseWav(const uint8_t* data, size_t length, WavData* out, std::string* error) {
    auto fail = [error](const char* why) {
        *error = why;
        return false;
    };
    if (length < 12 || std::string(reinterpret_cast<const char*>(data), 4) != "RIFF" ||
        std::string(reinterpret_cast<const char*>(data + 8), 4) != "WAVE") {
        return fail("not a RIFF/WAVE file");
    }
    bool haveFormat = false;
    size_t at = 12;
    // `at` never passes `length`, so this unsigned subtraction cannot wrap.
    while (length - at >= 8) {
        const std::string id(reinterpret_cast<const char*>(data + at), 4);
        const uint32_t size = get32(data + at + 4);
        at += 8;
        // Compared with what is left instead of adding to `at`, so that a huge size cannot
        // overflow the sum.
        if (size > length - at) return fail("a chunk runs past the end of the file");
        const uint8_t* body = data + at;
        if (id == "fmt ") {
            if (size < 16) return fail("fmt chunk too short");
            if (get16(body) != 1) return fail("not PCM");
            out->channels = get16(body + 2);
            out->rate = get32(body + 4);
            out->bits = get16(body + 14);
            if (out->channels == 0 || out->rate == 0 || out->bits != 16) {
                return fail("only 16-bit PCM with a rate and channels is taken");
            }
            haveFormat = true;
        } else if (id == "data") {
            if (!haveFormat) return fail("data before fmt");
            out->samples.assign(body, body + size);
            return true;
        }
        // Chunks are padded to an even size.
        at += size;
        // A 5-byte chunk is followed by one pad byte that its size does not count. A file ending
        // without that byte is accepted.
        if ((size & 1) != 0 && at < length) ++at;
    }
    return fail("no data chunk");
}

bool readWavFile(const std::string& path, WavData* out, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot open " + path;
        return false;
    }
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    return parseWav(bytes.data(), bytes.size(), out, error);
}

}  // namespace demohost
