#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace demohost {

// One decoded picture as the decoder handed it out.
struct DecodedPicture {
    int index = 0;  // Count of pictures before it in this stream.
    int width = 0;
    int height = 0;
    uint64_t checksum = 0;  // Over the visible luma and chroma samples, row by row.
};

// H.264 Annex-B decoding with libavcodec, one access unit (or parameter sets) per call, and
// pictures written as PNG files. Single-threaded: the owner serialises the calls. Without
// libavcodec in the build, available() is false and every call does nothing.
class H264Decoder {
public:
    using PictureSink = std::function<void(const DecodedPicture&)>;

    H264Decoder();
    ~H264Decoder();
    H264Decoder(const H264Decoder&) = delete;
    H264Decoder& operator=(const H264Decoder&) = delete;

    static bool available();

    // Starts a stream; every picture goes to `sink`. The first picture and then one per second
    // of video (the stream's own frame rate, 30 when it states none) are written as
    // "<pngPrefix>NNNN.png"; an empty prefix writes none.
    bool begin(PictureSink sink, const std::string& pngPrefix);
    // Bytes of one access unit or of parameter sets; false when the decoder refused them.
    bool decode(const uint8_t* data, size_t length);
    // Drains the pictures still held, ends the stream.
    void end();

    int pictures() const { return mPictures; }
    int width() const { return mWidth; }
    int height() const { return mHeight; }
    int errors() const { return mErrors; }
    // PNG files written in this stream, in order.
    const std::vector<std::string>& pngFiles() const { return mPngFiles; }
    const std::string& lastError() const { return mLastError; }

private:
    struct Codec;
    void drain();

    std::unique_ptr<Codec> mCodec;  // Owned; null without libavcodec or between streams.
    PictureSink mSink;
    std::string mPngPrefix;
    int mPictures = 0;
    int mWidth = 0;
    int mHeight = 0;
    int mErrors = 0;
    std::vector<std::string> mPngFiles;
    std::string mLastError;
};

// Decodes a whole Annex-B file (split by libavcodec's own parser) and hands each picture to
// `sink`; false when the file cannot be read or nothing decodes.
bool decodeH264File(const std::string& path, const H264Decoder::PictureSink& sink,
                    std::string* error);

}  // namespace demohost
