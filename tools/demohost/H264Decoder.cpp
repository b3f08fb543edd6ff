/*
 * Turns H.264 access units into checksummed pictures through libavcodec's send and receive calls,
 * and writes some of them as PNG files. A stream runs from begin() through decode() calls to
 * end(). decode() sends one packet and drain() then takes out whatever is ready, so the sink runs
 * on the caller's thread, inside decode() or end(). Codec owns the libav objects of one stream and
 * goes away with it, while the counters stay readable until the next begin(). Without libavcodec,
 * stubs take the place of all this and decode nothing.
 */
#include "H264Decoder.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#if DEMOHOST_HAVE_LIBAVCODEC
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}
#endif

namespace demohost {

#if DEMOHOST_HAVE_LIBAVCODEC

namespace {

constexpr int kDefaultFps = 30;

// Takes the running hash in `h` and returns the new one, so separate rows chain into one value as
// if their bytes lay back to back.
uint64_t fnv1a(uint64_t h, const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= 1099511628211ull;
    }
    return h;
}

uint64_t pictureChecksum(const AVFrame* f) {
    uint64_t h = 14695981039346656037ull;
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f->format));
    const int planes =
        d != nullptr ? av_pix_fmt_count_planes(static_cast<AVPixelFormat>(f->format)) : 1;
    for (int p = 0; p < planes && f->data[p] != nullptr; ++p) {
        const bool chroma = p == 1 || p == 2;
        // Rounds up so that an odd size keeps its last chroma column: with 4:2:0 a luma width of 5
        // gives 3 chroma samples, and 800 by 480 gives 400 by 240.
        const int w =
            chroma && d != nullptr ? AV_CEIL_RSHIFT(f->width, d->log2_chroma_w) : f->width;
        const int h2 =
            chroma && d != nullptr ? AV_CEIL_RSHIFT(f->height, d->log2_chroma_h) : f->height;
        // With two-byte samples the step is 2, so a width of 800 hashes 1600 bytes per row.
        const int bytes = w * (d != nullptr && d->comp[0].step > 1 ? d->comp[0].step : 1);
        for (int y = 0; y < h2; ++y) {
            // Rows start `linesize` bytes apart, which can be more than the visible width. Hashing
            // just `bytes` of each keeps the decoder's padding out of the checksum.
            h = fnv1a(h, f->data[p] + static_cast<ptrdiff_t>(y) * f->linesize[p],
                      static_cast<size_t>(bytes));
        }
    }
    return h;
}

}  // namespace

struct H264Decoder::Codec {
    AVCodecContext* context = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    AVCodecContext* png = nullptr;  // PNG encoder, opened for the first picture size.
    AVFrame* rgb = nullptr;
    SwsContext* scaler = nullptr;

    // The libav free functions accept null, so this also releases what an open() that stopped
    // halfway had allocated.
    ~Codec() {
        sws_freeContext(scaler);
        av_frame_free(&rgb);
        avcodec_free_context(&png);
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&context);
    }

    bool open(std::string* error) {
        const AVCodec* h264 = avcodec_find_decoder(AV_CODEC_ID_H264);
        if (h264 == nullptr) {
            *error = "no H.264 decoder in libavcodec";
            return false;
        }
        context = avcodec_alloc_context3(h264);
        packet = av_packet_alloc();
        frame = av_frame_alloc();
        if (context == nullptr || packet == nullptr || frame == nullptr) {
            *error = "out of memory";
            return false;
        }
        context->thread_count = 1;  // Pictures leave in decoding order, no extra threads.
        if (avcodec_open2(context, h264, nullptr) < 0) {
            *error = "cannot open the H.264 decoder";
            return false;
        }
        return true;
    }

    // Converts the picture to RGB24, encodes it and writes one file. The encoder and the RGB frame
    // are kept between calls and rebuilt when the picture size changes.
    bool writePng(const AVFrame* picture, const std::string& path, std::string* error) {
        if (png == nullptr || png->width != picture->width || png->height != picture->height) {
            avcodec_free_context(&png);
            av_frame_free(&rgb);
            const AVCodec* encoder = avcodec_find_encoder(AV_CODEC_ID_PNG);
            if (encoder == nullptr) {
                *error = "no PNG encoder in libavcodec";
                return false;
            }
            png = avcodec_alloc_context3(encoder);
            rgb = av_frame_alloc();
            if (png == nullptr || rgb == nullptr) {
                *error = "out of memory";
                return false;
            }
            png->width = picture->width;
            png->height = picture->height;
            png->pix_fmt = AV_PIX_FMT_RGB24;
            png->time_base = AVRational{1, kDefaultFps};
            if (avcodec_open2(png, encoder, nullptr) < 0) {
                *error = "cannot open the PNG encoder";
                // A context left here would already have the right size and pass the check above
                // without being open. Freed, it makes the next picture start the setup again.
                avcodec_free_context(&png);
                return false;
            }
            rgb->format = AV_PIX_FMT_RGB24;
            rgb->width = picture->width;
            rgb->height = picture->height;
            if (av_frame_get_buffer(rgb, 0) < 0) {
                *error = "out of memory";
                // A `png` of matching size also stands for a usable RGB buffer, so it must go when
                // that buffer could not be allocated.
                avcodec_free_context(&png);
                return false;
            }
        }
        // Looked up for each picture because the pixel format can change while the size stays.
        // Source and target sizes are equal, so only the format is converted.
        scaler = sws_getCachedContext(scaler, picture->width, picture->height,
                                      static_cast<AVPixelFormat>(picture->format), picture->width,
                                      picture->height, AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr,
                                      nullptr, nullptr);
        // The encoder may still hold a reference to the previous picture's buffer; this gives
        // `rgb` one of its own before it is overwritten.
        if (scaler == nullptr || av_frame_make_writable(rgb) < 0) {
            *error = "cannot convert the picture to RGB";
            return false;
        }
        sws_scale(scaler, picture->data, picture->linesize, 0, picture->height, rgb->data,
                  rgb->linesize);
        AVPacket* out = av_packet_alloc();
        bool ok = out != nullptr && avcodec_send_frame(png, rgb) == 0 &&
                  avcodec_receive_packet(png, out) == 0;
        if (ok) {
            std::FILE* file = std::fopen(path.c_str(), "wb");
            ok = file != nullptr && std::fwrite(out->data, 1, static_cast<size_t>(out->size),
                                                file) == static_cast<size_t>(out->size);
            // Closing flushes buffered bytes and can fail where fwrite() did not, so its result
            // counts. It comes first in the expression so that the file is closed after a failed
            // write too.
            if (file != nullptr) ok = std::fclose(file) == 0 && ok;
            if (!ok) *error = "cannot write " + path;
        } else {
            *error = "PNG encoding failed";
        }
        av_packet_free(&out);
        return ok;
    }
};

H264Decoder::H264Decoder() = default;

// Held pictures are still delivered here, so whatever the sink refers to must outlive the decoder.
H264Decoder::~H264Decoder() {
    end();
}

bool H264Decoder::available() {
    return true;
}

bool H264Decoder::begin(PictureSink sink, const std::string& pngPrefix) {
    // Must come before the resets: pictures held from a running stream go to the old sink and the
    // old counters.
    end();
    mSink = std::move(sink);
    mPngPrefix = pngPrefix;
    mPictures = 0;
    mWidth = 0;
    mHeight = 0;
    mErrors = 0;
    mPngFiles.clear();
    mCodec.reset(new Codec);
    if (!mCodec->open(&mLastError)) {
        // decode() and end() take a null mCodec as "no stream", so a half-opened one must not
        // stay.
        mCodec.reset();
        return false;
    }
    return true;
}

bool H264Decoder::decode(const uint8_t* data, size_t length) {
    if (!mCodec || length == 0 || length > static_cast<size_t>(INT32_MAX)) return false;
    AVPacket* packet = mCodec->packet;
    if (av_new_packet(packet, static_cast<int>(length)) < 0) return false;
    // The packet's own buffer carries the padding libavcodec wants behind the data, so the
    // caller's bytes need none and are free again on return.
    std::copy(data, data + length, packet->data);
    const int rc = avcodec_send_packet(mCodec->context, packet);
    av_packet_unref(packet);
    if (rc < 0 && rc != AVERROR(EAGAIN)) {
        ++mErrors;
        mLastError = "the decoder refused an access unit";
        return false;
    }
    drain();
    return true;
}

// Receives until the decoder has nothing more to give. One packet may yield no picture or several,
// so pictures do not pair up with decode() calls.
void H264Decoder::drain() {
    AVFrame* frame = mCodec->frame;
    while (avcodec_receive_frame(mCodec->context, frame) == 0) {
        DecodedPicture picture;
        picture.index = mPictures++;
        picture.width = frame->width;
        picture.height = frame->height;
        picture.checksum = pictureChecksum(frame);
        mWidth = frame->width;
        mHeight = frame->height;
        const AVRational rate = mCodec->context->framerate;
        // Rounds to the nearest whole rate: 30000/1001 gives (30000 + 500) / 1001 = 30, so
        // pictures 0, 30, 60 and so on are written.
        int every =
            rate.num > 0 && rate.den > 0 ? (rate.num + rate.den / 2) / rate.den : kDefaultFps;
        // A rate below one half rounds to 0, as 1/3 does with (1 + 1) / 3, and would divide by
        // zero in the modulo below.
        if (every <= 0) every = kDefaultFps;
        if (!mPngPrefix.empty() && picture.index % every == 0) {
            char name[32];
            // Four digits are a minimum: index 30 gives "0030.png" and index 12345 gives
            // "12345.png".
            std::snprintf(name, sizeof(name), "%04d.png", picture.index);
            const std::string path = mPngPrefix + name;
            if (mCodec->writePng(frame, path, &mLastError)) {
                mPngFiles.push_back(path);
            } else {
                ++mErrors;
            }
        }
        if (mSink) mSink(picture);
        av_frame_unref(frame);
    }
}

void H264Decoder::end() {
    if (!mCodec) return;
    // The null packet switches the decoder to draining, so drain() gets the pictures it held back.
    // It takes no further input after that, which is why the codec is dropped and begin() makes a
    // new one.
    avcodec_send_packet(mCodec->context, nullptr);
    drain();
    mCodec.reset();
}

bool decodeH264File(const std::string& path, const H264Decoder::PictureSink& sink,
                    std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot open " + path;
        return false;
    }
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    const AVCodec* h264 = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_H264);
    // Serves the parser alone; the decoder below opens its own context.
    AVCodecContext* context = h264 != nullptr ? avcodec_alloc_context3(h264) : nullptr;
    H264Decoder decoder;
    bool ok = parser != nullptr && context != nullptr && decoder.begin(sink, std::string());
    if (ok) {
        // Padding behind the data, as the parser may read ahead.
        std::vector<uint8_t> padded(bytes);
        padded.resize(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        const uint8_t* at = padded.data();
        size_t left = bytes.size();
        // The parser knows a unit is complete when it sees the next one begin, so the last unit
        // comes out only on a call with no bytes left. `flushing` marks that the input has run
        // out, and the loop ends once such a call returns nothing.
        for (bool flushing = false;;) {
            uint8_t* unit = nullptr;
            int unitSize = 0;
            const int used =
                av_parser_parse2(parser, context, &unit, &unitSize, at, static_cast<int>(left),
                                 AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
            if (used < 0) break;
            at += used;
            left -= static_cast<size_t>(used);
            // A refused unit does not stop the file; success rests on the picture count alone.
            if (unitSize > 0) decoder.decode(unit, static_cast<size_t>(unitSize));
            if (flushing && unitSize == 0) break;
            if (left == 0) flushing = true;
        }
        // Has to precede the count, as a short file may deliver its pictures only when drained.
        decoder.end();
        ok = decoder.pictures() > 0;
        if (!ok) *error = "no picture decoded from " + path;
    } else if (error->empty()) {
        *error = "cannot set up the H.264 parser";
    }
    av_parser_close(parser);
    avcodec_free_context(&context);
    return ok;
}

#else  // Without libavcodec.

// Empty but complete, because the unique_ptr member needs the full type to destroy it.
struct H264Decoder::Codec {};

H264Decoder::H264Decoder() = default;
H264Decoder::~H264Decoder() = default;
bool H264Decoder::available() {
    return false;
}
// mCodec stays null; lastError() tells the caller why no stream started.
bool H264Decoder::begin(PictureSink, const std::string&) {
    mLastError = "built without libavcodec";
    return false;
}
bool H264Decoder::decode(const uint8_t*, size_t) {
    return false;
}
void H264Decoder::end() {}
void H264Decoder::drain() {}

bool decodeH264File(const std::string&, const H264Decoder::PictureSink&, std::string* error) {
    *error = "built without libavcodec";
    return false;
}

#endif

}  // namespace demohost
