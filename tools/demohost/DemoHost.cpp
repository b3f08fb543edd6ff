#include "DemoHost.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <thread>

namespace demohost {

using namespace libmiravo;

namespace {

constexpr double kPi = 3.14159265358979323846;
// A whole number of hertz, so the one-second buffer from tone() ends on a full cycle. The text "a
// 440 Hz tone" in onMicrophoneOpen() repeats the value and has to change with it.
constexpr int kToneHz = 440;

// The result is part of the audio file names as well as of the printed lines, so a new spelling
// renames the output and breaks whoever waits for lines such as "audio media stop".
const char* streamName(int stream) {
    switch (stream) {
        case 0:
            return "guidance";
        case 1:
            return "system";
        case 2:
            return "media";
        case 3:
            return "telephony";
        case 4:
            return "voice";
        default:
            return "stream";
    }
}

// The bound 7 has to match the number of entries in the table. State 4 gives "incoming", while -1
// and 7 give "?" instead of reading outside the array.
const char* callStateName(int state) {
    static const char* const kNames[] = {"unknown",  "in call",     "on hold", "inactive",
                                         "incoming", "conferenced", "muted"};
    return state >= 0 && state < 7 ? kNames[state] : "?";
}

// State 0 has no name here and gives "?", like everything above 3.
const char* playbackName(int state) {
    switch (state) {
        case 1:
            return "stopped";
        case 2:
            return "playing";
        case 3:
            return "paused";
        default:
            return "?";
    }
}

// Phone text goes to a terminal: control bytes are shown escaped.
std::string printable(const std::string& text) {
    std::string out;
    // The unsigned type matters: as a signed char, a byte from 0x80 up would be negative, pass the
    // test for below 0x20 and be escaped, which would break up UTF-8 text.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            // An escape takes four characters and the terminator. The byte 0x1b, for example,
            // comes out as the visible text \x1b.
            char hex[8];
            std::snprintf(hex, sizeof(hex), "\\x%02x", c);
            out += hex;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

// "out/session1-video.h264" gives "session1-video.h264"; a path without a slash is returned whole.
std::string baseName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Only ends the loop's poll(); for a state change the value itself travels in mStates. A negative
// descriptor makes the call do nothing, and an interrupted write is tried again.
void wake(int fd, char what) {
    if (fd < 0) return;
    // A full pipe already holds a wake-up.
    while (::write(fd, &what, 1) < 0 && errno == EINTR) {
    }
}

}  // namespace

// Also used for the "state 2 (Connected)" lines that tests wait for, so the wording is relied on
// outside this program.
const char* stateName(int state) {
    switch (state) {
        case 0:
            return "Disconnect";
        case 1:
            return "Connecting";
        case 2:
            return "Connected";
        default:
            return "?";
    }
}

// ---------------------------------------------------------------------------------------------
// The listeners. Each guards what it keeps with the host's lock or its own; none calls back
// into the library.

class DemoHost::Listeners final : public ISessionListener,
                            public IPhoneStatusListener,
                            public IMediaStatusListener,
                            public IBluetoothListener {
public:
    // The nested listeners only store the pointer here. They reach the host's options, lock and
    // summary through it later, so the host has to outlive them.
    explicit Listeners(DemoHost* host) : audio(host), microphone(host), video(host), mHost(host) {}

    // ISessionListener.
    void onStateChanged(State state) override {
        const int value = static_cast<int>(state);
        // Printed before the state is queued, so the line comes ahead of whatever the loop does in
        // response.
        mHost->print(std::string("state ") + std::to_string(value) + " (" + stateName(value) + ")");
        {
            std::lock_guard<std::mutex> hold(mHost->mLock);
            // The state is kept twice: the summary holds the full history, while mStates is a
            // queue that handleWake() empties.
            mHost->mSummary.states.push_back(value);
            mHost->mStates.push_back(value);
        }
        // Must follow the push. A byte written first could be read while the queue is still empty,
        // and the loop would then sleep with the state unhandled.
        wake(mHost->mWake[1], 's');
    }
    void onVoiceSession(uint8_t status) override {
        mHost->print(std::string("voice session ") + (status == 1 ? "start" : "end"));
        std::lock_guard<std::mutex> hold(mHost->mLock);
        ++mHost->mSummary.voiceSessions;
    }
    void onAudioFocusRequest(uint8_t request) override {
        mHost->print("audio focus request " + std::to_string(request));
        std::lock_guard<std::mutex> hold(mHost->mLock);
        ++mHost->mSummary.audioFocusRequests;
    }
    void onVideoFocus(uint8_t mode) override {
        mHost->print("video focus " + std::to_string(mode));
        std::lock_guard<std::mutex> hold(mHost->mLock);
        ++mHost->mSummary.videoFocusRequests;
    }

    // IPhoneStatusListener.
    void onPhoneCallState(uint8_t index, uint8_t state) override {
        mHost->print("phone call " + std::to_string(index) + ": " + callStateName(state));
        std::lock_guard<std::mutex> hold(mHost->mLock);
        // An entry is the call index and the state name, so index 0 in state 4 is kept as "0
        // incoming".
        mHost->mSummary.calls.push_back(std::to_string(index) + " " + callStateName(state));
    }

    // IMediaStatusListener.
    void onMediaStatus(const MediaStatusInfo* status) override {
        if (status == nullptr) return;
        mHost->print(std::string("media ") + playbackName(status->state) + " in \"" +
                     printable(status->text2) + "\" at " + std::to_string(status->value3) + " s");
        std::lock_guard<std::mutex> hold(mHost->mLock);
        ++mHost->mSummary.mediaStatus;
    }
    void onMediaMetadata(const MediaMetadataInfo* m) override {
        if (m == nullptr) return;
        mHost->print("media metadata: \"" + printable(m->text1) + "\" by \"" + printable(m->text2) +
                     "\" on \"" + printable(m->text3) + "\", " + std::to_string(m->value6) + " s");
        std::lock_guard<std::mutex> hold(mHost->mLock);
        ++mHost->mSummary.mediaMetadata;
    }

    // IBluetoothListener.
    std::string getCarBluetoothAddress() override { return "02:00:00:de:e0:01"; }
    int getPhonePairingState(const std::string& phone) override {
        mHost->print("bluetooth pairing request from " + printable(phone));
        std::lock_guard<std::mutex> hold(mHost->mLock);
        ++mHost->mSummary.bluetoothPairings;
        return 0;
    }
    int getBluetoothState() override { return 0; }
    int isPaired(const std::string&) override { return 0; }

    // Audio from the phone: PCM to one WAV file per stream and session, AAC as it came.
    class Audio final : public IAudioOutputListener {
    public:
        explicit Audio(DemoHost* host) : mHost(host) {}
        void onStreamStart(const AudioStreamInfo* info) override {
            if (info == nullptr) return;
            mHost->print(std::string("audio ") + streamName(info->stream) +
                         " start: " + std::to_string(info->sampleRate) + " Hz, " +
                         std::to_string(info->channels) + " ch, codec " +
                         std::to_string(info->codec));
            std::lock_guard<std::mutex> hold(mLock);
            // Creates the entry on first use. Data and stop calls look the stream up and do
            // nothing when no start has made one.
            Stream& s = mStreams[info->stream];
            s.record = AudioFileRecord();
            s.record.stream = info->stream;
            s.record.rate = info->sampleRate;
            s.record.channels = info->channels;
            // Without an output directory the entry stays in the map, so the bytes are still
            // counted and the stop still adds a record, with an empty path.
            if (mHost->mOptions.outputDir.empty()) return;
            // For example "out/session1-audio-media". sessionNumber() takes the host's lock while
            // mLock is held, so no code may take these two the other way round.
            const std::string stem = mHost->mOptions.outputDir + "/session" +
                                     std::to_string(mHost->sessionNumber()) + "-audio-" +
                                     streamName(info->stream);
            // Codec 0 is stored as WAV with the announced rate, channels and bits; other codecs
            // are written byte for byte as they arrive.
            if (info->codec == 0) {
                s.record.path = stem + ".wav";
                if (!s.wav.open(s.record.path, info->sampleRate, info->channels, info->bits)) {
                    mHost->print("cannot write " + s.record.path);
                }
            } else {
                s.record.path = stem + ".aac";
                s.raw = std::fopen(s.record.path.c_str(), "wb");
            }
        }
        void onStreamStop(const AudioStreamInfo* info) override {
            if (info == nullptr) return;
            // Copied out so that printing and taking the host's lock happen after mLock is
            // released.
            AudioFileRecord record;
            {
                std::lock_guard<std::mutex> hold(mLock);
                auto it = mStreams.find(info->stream);
                if (it == mStreams.end()) return;
                // Both writers are ended and the entry is erased before the record reaches the
                // summary, so a path found there is no longer being written.
                it->second.wav.finish();
                if (it->second.raw != nullptr) std::fclose(it->second.raw);
                record = it->second.record;
                mStreams.erase(it);
            }
            mHost->print(std::string("audio ") + streamName(info->stream) +
                         " stop: " + std::to_string(record.bytes) + " bytes" +
                         (record.path.empty() ? "" : " in " + baseName(record.path)));
            std::lock_guard<std::mutex> hold(mHost->mLock);
            mHost->mSummary.audioFiles.push_back(record);
        }
        void onStreamData(const AudioStreamInfo* info, const uint8_t* data,
                          uint32_t length) override {
            if (info == nullptr || data == nullptr) return;
            std::lock_guard<std::mutex> hold(mLock);
            auto it = mStreams.find(info->stream);
            if (it == mStreams.end()) return;
            // Counts what arrived, whether or not a file could be opened. Ten blocks of 1920 bytes
            // give 19200.
            it->second.record.bytes += length;
            if (it->second.wav.isOpen()) it->second.wav.append(data, length);
            if (it->second.raw != nullptr) std::fwrite(data, 1, length, it->second.raw);
        }
        // Closes what a teardown left open.
        void closeAll() {
            // Used by the host's destructor once the listeners are detached. The plain FILE
            // handles need closing by hand, while the WAV writers go with their map entries.
            // Nothing is printed or added to the summary.
            std::lock_guard<std::mutex> hold(mLock);
            for (auto& s : mStreams) {
                if (s.second.raw != nullptr) std::fclose(s.second.raw);
            }
            mStreams.clear();
        }

    private:
        // One running stream. Either wav or raw is used, depending on the codec, and neither when
        // no output directory is set.
        struct Stream {
            AudioFileRecord record;
            WavWriter wav;
            std::FILE* raw = nullptr;  // Owned; AAC bytes.
        };
        DemoHost* const mHost;
        std::mutex mLock;                // Guards mStreams.
        std::map<int, Stream> mStreams;  // By stream index, while a session runs.
    };

    // The microphone: a WAV file or a tone, delivered in real time.
    class Microphone final : public IMicrophoneListener {
    public:
        explicit Microphone(DemoHost* host) : mHost(host) {}
        // Gets the samples ready before taking mLock, so reading a file does not hold up
        // readMicrophone(). The tone is used when no file is configured, when it cannot be read
        // and when it has no samples.
        void onMicrophoneOpen(const AudioStreamInfo* info) override {
            if (info == nullptr) return;
            std::vector<uint8_t> samples;
            std::string source = "a 440 Hz tone";
            if (!mHost->mOptions.microphoneWav.empty()) {
                WavData wav;
                std::string error;
                if (readWavFile(mHost->mOptions.microphoneWav, &wav, &error) &&
                    !wav.samples.empty()) {
                    samples = std::move(wav.samples);
                    source = baseName(mHost->mOptions.microphoneWav);
                    // Nothing is resampled. Delivery follows the rate the phone asked for, so one
                    // second of a 48000 Hz mono file lasts three seconds on a 16000 Hz mono
                    // stream.
                    if (wav.rate != info->sampleRate || wav.channels != info->channels) {
                        source += " (recorded at " + std::to_string(wav.rate) + " Hz, " +
                                  std::to_string(wav.channels) + " ch: played as it is)";
                    }
                } else {
                    source += " (" + error + ")";
                }
            }
            if (samples.empty()) samples = tone(info->sampleRate, info->channels);
            mHost->print("microphone open: " + std::to_string(info->sampleRate) + " Hz, " +
                         std::to_string(info->channels) + " ch, from " + source);
            std::lock_guard<std::mutex> hold(mLock);
            mSamples = std::move(samples);
            mAt = 0;
            // Two bytes per sample: 16000 Hz with one channel gives 32000 bytes a second. The cast
            // makes the product 64 bits wide.
            mBytesPerSecond = static_cast<uint64_t>(info->sampleRate) * info->channels * 2;
            // The start time and mDelivered are reset together, since readMicrophone() derives
            // each deadline from both.
            mStart = std::chrono::steady_clock::now();
            mDelivered = 0;
            std::lock_guard<std::mutex> summary(mHost->mLock);
            ++mHost->mSummary.microphoneOpens;
        }
        // Leaves the samples and the position alone; the next open replaces them. The printed
        // number covers every opening since the host was created.
        void onMicrophoneClose(const AudioStreamInfo*) override {
            uint64_t blocks;
            {
                std::lock_guard<std::mutex> hold(mHost->mLock);
                blocks = mHost->mSummary.microphoneBlocks;
            }
            mHost->print("microphone close (" + std::to_string(blocks) + " blocks so far)");
        }
        // Fills the whole buffer by looping over the samples, then waits until that much sound
        // would have been recorded. Returns the full length, or 0 for an empty request or when
        // there is nothing to play.
        int readMicrophone(const AudioStreamInfo*, uint8_t* buffer, uint32_t length) override {
            if (buffer == nullptr || length == 0) return 0;
            std::chrono::steady_clock::time_point due;
            {
                std::lock_guard<std::mutex> hold(mLock);
                // Also protects the arithmetic below: an empty buffer would mean a modulo by zero,
                // a zero byte rate a division by zero.
                if (mSamples.empty() || mBytesPerSecond == 0) return 0;
                for (uint32_t i = 0; i < length; ++i) {
                    buffer[i] = mSamples[mAt];
                    mAt = (mAt + 1) % mSamples.size();
                }
                mDelivered += length;
                // Worked out from the total since opening and not from the last block, so small
                // delays do not add up. At 32000 bytes a second, the third block of 3200 bytes is
                // due 9600 * 1000000 / 32000 = 300000 microseconds after the start. A reader that
                // falls behind gets its blocks without waiting until it has caught up.
                due = mStart + std::chrono::microseconds(mDelivered * 1000000 / mBytesPerSecond);
            }
            // As fast as a real microphone: the block is there once it was recorded.
            std::this_thread::sleep_until(due);
            // By now mLock is released, before the sleep, so a new opening does not have to wait
            // for the block to fall due.
            std::lock_guard<std::mutex> hold(mHost->mLock);
            ++mHost->mSummary.microphoneBlocks;
            return static_cast<int>(length);
        }

    private:
        // Makes one second of interleaved 16-bit samples: 16000 Hz with one channel gives 32000
        // bytes. A zero rate or channel count gives an empty buffer, which readMicrophone()
        // answers with 0.
        static std::vector<uint8_t> tone(unsigned rate, unsigned channels) {
            std::vector<uint8_t> out;
            if (rate == 0 || channels == 0) return out;
            for (unsigned i = 0; i < rate; ++i) {  // One second loops without a seam.
                // The peak of 8000 is about a quarter of the 16-bit range. At i equal to rate the
                // phase would have made 440 full turns, which is the value at i = 0 again.
                const auto v = static_cast<int16_t>(
                    8000 * std::sin(2 * kPi * kToneHz * static_cast<double>(i) / rate));
                for (unsigned c = 0; c < channels; ++c) {
                    // Low byte first, the order of PCM in WAV files, and the same value for each
                    // channel. The sample -2 becomes fe ff.
                    out.push_back(static_cast<uint8_t>(v & 0xff));
                    out.push_back(static_cast<uint8_t>((v >> 8) & 0xff));
                }
            }
            return out;
        }

        DemoHost* const mHost;
        std::mutex mLock;               // Guards the fields below.
        std::vector<uint8_t> mSamples;  // Played in a loop.
        size_t mAt = 0;
        uint64_t mBytesPerSecond = 0;
        std::chrono::steady_clock::time_point mStart;
        uint64_t mDelivered = 0;
    };

    // Video: the stream to an .h264 file, decoded, pictures as PNG files.
    class Video final : public IVideoListener {
    public:
        explicit Video(DemoHost* host) : mHost(host) {}
        // Does nothing when the host's destructor has already ended the stream. Otherwise
        // finishing needs the host's lock and summary to be alive still.
        ~Video() { finish(); }
        void onStreamStart(const VideoStreamInfo* info) override {
            if (info == nullptr) return;
            mHost->print("video start: " + std::to_string(info->width) + "x" +
                         std::to_string(info->height) + ", codec " + std::to_string(info->codec) +
                         ", visible " + std::to_string(info->visibleWidth) + "x" +
                         std::to_string(info->visibleHeight) + " at " + std::to_string(info->x) +
                         "," + std::to_string(info->y));
            std::lock_guard<std::mutex> hold(mLock);
            // A start without a stop before it ends the earlier stream here, so its counts and
            // file reach the summary before the fields are reset.
            finishLocked();
            mActive = true;
            mFirst = true;
            mConfig.clear();
            mFrames = 0;
            mBytes = 0;
            mPath.clear();
            const std::string& dir = mHost->mOptions.outputDir;
            // With an output directory, "out/session1" becomes "out/session1-video.h264" for the
            // stream and "out/session1-picture-" as the prefix of the PNG files.
            const std::string stem =
                dir.empty() ? std::string()
                            : dir + "/session" + std::to_string(mHost->sessionNumber());
            if (!dir.empty()) {
                mPath = stem + "-video.h264";
                mFile = std::fopen(mPath.c_str(), "wb");
                // The stream goes on without a file: data is still counted and decoded.
                if (mFile == nullptr) mHost->print("cannot write " + mPath);
            }
            mDecoding = false;
            if (mHost->mOptions.decode && H264Decoder::available()) {
                DemoHost* host = mHost;
                // The callback takes the host's lock, so the decoder must not be driven while that
                // lock is held. It captures the host pointer because it needs nothing from this
                // object.
                mDecoding = mDecoder.begin(
                    [host](const DecodedPicture& picture) {
                        std::lock_guard<std::mutex> summary(host->mLock);
                        host->mSummary.pictures.push_back(picture);
                    },
                    dir.empty() ? std::string() : stem + "-picture-");
                if (!mDecoding) mHost->print("no decoding: " + mDecoder.lastError());
            }
            // Taken this late because sessionNumber() above locks the same mutex, which is not
            // recursive.
            std::lock_guard<std::mutex> summary(mHost->mLock);
            ++mHost->mSummary.videoStreams;
            mHost->mSummary.videoWidth = info->width;
            mHost->mSummary.videoHeight = info->height;
        }
        void onStreamStop(const VideoStreamInfo*) override { finish(); }
        void onStreamData(const VideoStreamInfo*, const uint8_t* data, uint32_t length) override {
            if (data == nullptr) return;
            // Called for each block with data, the codec configuration included, and before mLock
            // is taken, so a slow callback does not block a stop.
            if (mHost->mOptions.onVideoFrame) mHost->mOptions.onVideoFrame(length);
            std::lock_guard<std::mutex> hold(mLock);
            // Data before a start or after a stop is dropped, which keeps it out of a closed file
            // and out of the totals.
            if (!mActive) return;
            if (mFile != nullptr) std::fwrite(data, 1, length, mFile);
            // The configuration counts towards the bytes but not the frames. The file and the byte
            // total therefore match the whole stream, while mFrames matches its pictures.
            mBytes += length;
            // The first call of a stream carries the codec configuration: it goes to the
            // decoder in front of the first frame.
            if (mFirst) {
                mFirst = false;
                mConfig.assign(data, data + length);
                mHost->print("video codec configuration: " + std::to_string(length) + " bytes");
                return;
            }
            // A configuration of 30 bytes and a first frame of 5000 reach the decoder as one block
            // of 5030. Clearing mConfig sends the later frames through the other branch unchanged.
            if (mDecoding && !mConfig.empty()) {
                mConfig.insert(mConfig.end(), data, data + length);
                mDecoder.decode(mConfig.data(), mConfig.size());
                mConfig.clear();
            } else if (mDecoding) {
                mDecoder.decode(data, length);
            }
            ++mFrames;
            if (mFrames == 1)
                mHost->print("video: first frame (" + std::to_string(length) + " bytes)");
        }
        void finish() {
            std::lock_guard<std::mutex> hold(mLock);
            finishLocked();
        }

    private:
        // The caller holds mLock. Clearing mActive first makes repeated calls harmless, which
        // matters because a start, a stop and both destructors come through here.
        void finishLocked() {
            if (!mActive) return;
            mActive = false;
            if (mFile != nullptr) std::fclose(mFile);
            mFile = nullptr;
            std::string line = "video stop: " + std::to_string(mFrames) + " frames, " +
                               std::to_string(mBytes) + " bytes";
            if (!mPath.empty()) line += " in " + baseName(mPath);
            if (mDecoding) {
                // Comes before the counts are read, so pictures the decoder brings out only at the
                // end are included, and before the host's lock is taken, which the picture
                // callback needs.
                mDecoder.end();
                line += "; decoded " + std::to_string(mDecoder.pictures()) + " pictures of " +
                        std::to_string(mDecoder.width()) + "x" + std::to_string(mDecoder.height());
                if (!mDecoder.pngFiles().empty()) {
                    line += ", PNG:";
                    for (const std::string& f : mDecoder.pngFiles()) line += " " + baseName(f);
                }
            }
            mHost->print(line);
            std::lock_guard<std::mutex> summary(mHost->mLock);
            DemoSummary& s = mHost->mSummary;
            // Counts add up over all streams, while the decoded size below is that of the latest
            // one.
            s.videoFrames += mFrames;
            s.videoBytes += mBytes;
            if (!mPath.empty()) s.videoFiles.push_back(mPath);
            if (mDecoding) {
                s.decodedPictures += mDecoder.pictures();
                s.decodedWidth = mDecoder.width();
                s.decodedHeight = mDecoder.height();
                s.decodeErrors += mDecoder.errors();
                s.pngFiles.insert(s.pngFiles.end(), mDecoder.pngFiles().begin(),
                                  mDecoder.pngFiles().end());
            }
        }

        DemoHost* const mHost;
        std::mutex mLock;      // Guards everything below: calls come from two threads.
        bool mActive = false;  // Between start and stop.
        bool mFirst = false;   // The next data is the codec configuration.
        // True only when the decoder was started successfully for the current stream; the other
        // decoder calls depend on it.
        bool mDecoding = false;
        uint64_t mFrames = 0;
        uint64_t mBytes = 0;
        std::string mPath;
        std::vector<uint8_t> mConfig;  // Codec configuration waiting for the first frame.
        std::FILE* mFile = nullptr;    // Owned.
        H264Decoder mDecoder;
    };

    // Public because the host registers each of them with the library separately and closes their
    // files when it is destroyed.
    Audio audio;
    Microphone microphone;
    Video video;

private:
    DemoHost* const mHost;
};

// ---------------------------------------------------------------------------------------------

DemoHost::DemoHost(IMiravo* miravo, DemoHostOptions options)
    : mMiravo(miravo), mOptions(std::move(options)) {}

// The loop must have ended and the library object must still exist. mListeners is empty when
// open() failed before registering anything.
DemoHost::~DemoHost() {
    if (mListeners) {
        // The library's pointers are cleared first, because the listeners and the transport they
        // lead to are about to be destroyed.
        mMiravo->setSessionListeners(nullptr, nullptr, nullptr);
        mMiravo->setMediaListeners(nullptr, nullptr, nullptr, nullptr);
        mMiravo->setAccessoryTransport(nullptr, nullptr);
        // Ends an open stream while the host's lock and summary still exist; the call from the
        // video listener's own destructor then finds nothing to do.
        mListeners->video.finish();
        mListeners->audio.closeAll();
    }
    mTransport.setClient(-1);
    // open() sets the descriptor back to -1 when it cannot listen, so the socket path is removed
    // only by a host that was listening on it.
    if (mListenFd >= 0) {
        ::close(mListenFd);
        ::unlink(mOptions.rfcommPath.c_str());
    }
    // Closed after the listeners are detached, since onStateChanged() writes to this pipe.
    for (int fd : mWake) {
        if (fd >= 0) ::close(fd);
    }
}

// Takes mLock, so callers must not hold it. The count goes up before the library is started, so
// the first session's files are numbered 1.
int DemoHost::sessionNumber() const {
    std::lock_guard<std::mutex> hold(mLock);
    return mSummary.sessionsStarted;
}

// Called from the loop and from the listeners, so the callback has to cope with several threads.
// mLock is not held during the call, which lets the callback ask for summary().
void DemoHost::print(const std::string& line) {
    if (mOptions.print) mOptions.print(line);
}

// Sets up the pipe, the socket, the listeners and the library in that order. On failure it returns
// false with the reason in error, which must not be null, and leaves the remaining cleanup to the
// destructor.
bool DemoHost::open(std::string* error) {
    // Non-blocking at both ends: handleWake() reads until the pipe is empty, and a listener must
    // not hang on a full one.
    if (::pipe2(mWake, O_CLOEXEC | O_NONBLOCK) != 0) {
        *error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A length equal to the array size is refused too, because the terminating zero has to fit;
    // the copy below includes it.
    if (mOptions.rfcommPath.empty() || mOptions.rfcommPath.size() >= sizeof(address.sun_path)) {
        *error = "the RFCOMM socket path is empty or too long";
        return false;
    }
    std::memcpy(address.sun_path, mOptions.rfcommPath.c_str(), mOptions.rfcommPath.size() + 1);
    // A socket file left by an earlier run would make bind() fail with EADDRINUSE, so the path is
    // unlinked before binding.
    mListenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::unlink(mOptions.rfcommPath.c_str());
    if (mListenFd < 0 ||
        ::bind(mListenFd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(mListenFd, 4) != 0) {
        *error = "cannot listen on " + mOptions.rfcommPath + ": " + std::strerror(errno);
        // Closed only after the message is built, because close() may change errno.
        if (mListenFd >= 0) ::close(mListenFd);
        mListenFd = -1;
        return false;
    }
    // The result is ignored, as the directory may exist already. Only the last part of the path is
    // created; if the directory is unusable, opening the files fails later.
    if (!mOptions.outputDir.empty()) ::mkdir(mOptions.outputDir.c_str(), 0755);

    mListeners.reset(new Listeners(this));
    // One object serves all three interfaces. Registering before init() means that nothing
    // reported during it is missed.
    mMiravo->setSessionListeners(mListeners.get(), mListeners.get(), mListeners.get());
    mMiravo->setMediaListeners(&mListeners->audio, &mListeners->microphone, &mListeners->video,
                               mListeners.get());
    mMiravo->setAccessoryTransport(&mTransport, nullptr);
    if (!mMiravo->init(mOptions.defaultsPath, mOptions.userPath)) {
        *error = "the library's init failed";
        return false;
    }
    print("waiting for a phone on the RFCOMM socket " + mOptions.rfcommPath);
    return true;
}

// Only leaves a request, so other threads can call it while run() is going on. The loop does the
// stopping.
void DemoHost::requestQuit() {
    wake(mWake[1], 'q');
}

void DemoHost::run(int keysFd) {
    mDone = false;
    while (!mDone) {
        pollfd fds[3] = {{mWake[0], POLLIN, 0}, {mListenFd, POLLIN, 0}, {keysFd, POLLIN, 0}};
        // No new phone is taken while quitting.
        if (mQuitting) fds[1].fd = -1;
        const int ready = ::poll(fds, keysFd >= 0 ? 3 : 2, restartWaitMs());
        if (ready < 0) {
            if (errno == EINTR) continue;
            print(std::string("poll: ") + std::strerror(errno));
            break;
        }
        if ((fds[0].revents & POLLIN) != 0) handleWake();
        if (!mDone && (fds[1].revents & POLLIN) != 0) acceptPhone();
        if (!mDone && keysFd >= 0 && (fds[2].revents & (POLLIN | POLLHUP)) != 0) {
            char buffer[64];
            const ssize_t n = ::read(keysFd, buffer, sizeof(buffer));
            if (n <= 0) {
                keysFd = -1;  // End of input: no more keys, the session goes on.
            } else {
                for (ssize_t i = 0; i < n; ++i) handleKey(buffer[i]);
            }
        }
        if (!mDone && mDeciding && restartWaitMs() == 0) decideRestart();
    }
}

void DemoHost::handleWake() {
    char bytes[64];
    bool quit = false;
    ssize_t n;
    while ((n = ::read(mWake[0], bytes, sizeof(bytes))) > 0) {
        for (ssize_t i = 0; i < n; ++i) {
            quit = quit || bytes[i] == 'q';
            if (bytes[i] == 'l') mLogSyncPending = false;
        }
    }
    for (;;) {
        int state;
        {
            std::lock_guard<std::mutex> hold(mLock);
            if (mStates.empty()) break;
            state = mStates.front();
            mStates.pop_front();
        }
        handleState(state);
    }
    if (quit && !mQuitting) {
        mQuitting = true;
        if (mRunActive) {
            print("stopping the connection");
            mMiravo->stop();
        } else {
            mDone = true;
        }
    }
}

void DemoHost::handleState(int state) {
    if (!mRunActive) return;
    if (state == 2) mConnected = true;
    if (state != 0) return;
    mRunActive = false;
    {
        std::lock_guard<std::mutex> hold(mLock);
        ++mSummary.sessionsEnded;
    }
    if (mQuitting) {
        mDone = true;
    } else if (mRestartPending) {
        mRestartPending = false;
        ++mServed;
        if (mTransport.hasClient()) startSession();
    } else if (mConnected) {
        // Not asked for: the phone may still be on RFCOMM, and may have said bye-bye.
        mDeciding = true;
        mDecideAt = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(std::max(0, mOptions.restartGraceMs));
        if (mOptions.syncLog) {
            mLogSyncPending = true;
            mOptions.syncLog();
        }
    } else {
        served();
    }
}

int DemoHost::restartWaitMs() const {
    if (!mDeciding) return -1;
    // A log that does not answer the sync delays the decision by 2 s at most.
    const auto at = mLogSyncPending ? mDecideAt + std::chrono::seconds(2) : mDecideAt;
    const auto left = at - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return 0;
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

void DemoHost::decideRestart() {
    mDeciding = false;
    bool byeBye;
    {
        std::lock_guard<std::mutex> hold(mLock);
        byeBye = mByeBye;
    }
    if (byeBye) {
        print("the phone ended the session (bye-bye): it is not asked again");
    } else if (mTransport.connected()) {
        print(
            "the connection ended while the phone's RFCOMM stream is connected: starting "
            "projection again");
        {
            std::lock_guard<std::mutex> hold(mLock);
            ++mSummary.restarts;
        }
        startSession();
        return;
    } else {
        print("the connection ended and the phone left the RFCOMM socket");
    }
    served();
}

void DemoHost::served() {
    ++mServed;
    if (mOptions.sessions > 0 && mServed >= mOptions.sessions) mDone = true;
}

void DemoHost::acceptPhone() {
    const int fd = ::accept4(mListenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    int phones;
    {
        std::lock_guard<std::mutex> hold(mLock);
        phones = ++mSummary.rfcommPhones;
    }
    mTransport.setClient(fd);
    if (mDeciding) {
        // The connection that ended counts as served; the new phone is served next.
        mDeciding = false;
        ++mServed;
    }
    if (!mRunActive) {
        print("phone " + std::to_string(phones) + " on the RFCOMM socket: starting projection");
        startSession();
    } else if (!mRestartPending) {
        print("phone " + std::to_string(phones) +
              " on the RFCOMM socket replaces the running session: stopping it");
        mRestartPending = true;
        mMiravo->stop();
    }
}

void DemoHost::startSession() {
    {
        std::lock_guard<std::mutex> hold(mLock);
        ++mSummary.sessionsStarted;
        mByeBye = false;
    }
    mRunActive = true;
    mConnected = false;
    mMiravo->start(ConnectWifi);
}

void DemoHost::key(const std::string& name, const std::function<void()>& send) {
    print("key: " + name);
    // Sent without mLock, since a listener called during the send would need it. The name is
    // recorded after the send.
    send();
    std::lock_guard<std::mutex> hold(mLock);
    mSummary.keys.push_back(name);
}

void DemoHost::handleKey(char c) {
    IMiravo* m = mMiravo;
    // Arrow keys arrive as three bytes, ESC, '[' and a letter. mEscape is 1 after ESC and 2 after
    // '[', and as a member it survives a sequence split over two reads. ESC [ A thus goes through
    // 1 and 2 and sends KnobUp.
    if (mEscape == 1) {
        // A byte other than '[' ends the sequence and is swallowed, so ESC followed by h does not
        // send the home key.
        mEscape = c == '[' ? 2 : 0;
        return;
    }
    if (mEscape == 2) {
        mEscape = 0;
        switch (c) {
            case 'A':
                key("up", [m] { m->sendKnobEvent(KnobUp, 1); });
                break;
            case 'B':
                key("down", [m] { m->sendKnobEvent(KnobDown, 1); });
                break;
            case 'C':
                key("right", [m] { m->sendKnobEvent(KnobRight, 1); });
                break;
            case 'D':
                key("left", [m] { m->sendKnobEvent(KnobLeft, 1); });
                break;
            default:
                break;
        }
        return;
    }
    switch (c) {
        case '\x1b':
            mEscape = 1;
            break;
        case 'h':
            key("home", [m] {
                // Press and release are separate events, so one typed character sends both.
                m->sendKeyEvent(0, true);
                m->sendKeyEvent(0, false);
            });
            break;
        case 'b':
            key("back", [m] {
                m->sendKeyEvent(1, true);
                m->sendKeyEvent(1, false);
            });
            break;
        case ' ':
            key("play/pause", [m] { m->sendMediaEvent(MediaPlayPause); });
            break;
        case 'q':
            // Goes through the pipe like a quit from another thread, so handleWake() is the one
            // place that decides how to stop.
            requestQuit();
            break;
        default:
            break;
    }
}

void DemoHost::libraryLine(const std::string& line) {
    // The navigation adapter's callback lines, not the controller's focus line.
    if (line.rfind("navigation ", 0) == 0 && line.find(" callback") != std::string::npos) {
        print(line);
        std::lock_guard<std::mutex> hold(mLock);
        ++mSummary.navigationEvents;
    } else if (line.rfind("bye bye request ", 0) == 0) {
        std::lock_guard<std::mutex> hold(mLock);
        mByeBye = true;
        ++mSummary.byeByes;
    }
}

void DemoHost::logSynced() {
    wake(mWake[1], 'l');
}

// Returns a copy made under the lock, so it can be used while a session runs. Frames and bytes of
// a video stream are missing until that stream ends.
DemoSummary DemoHost::summary() const {
    std::lock_guard<std::mutex> hold(mLock);
    return mSummary;
}

std::string DemoHost::formatSummary() const {
    const DemoSummary s = summary();
    std::ostringstream out;
    out << "sessions: " << s.sessionsStarted << " started, " << s.sessionsEnded << " ended; "
        << s.rfcommPhones << " phone(s) on RFCOMM; " << s.restarts
        << " started again for a phone still on RFCOMM; " << s.byeByes << " bye-bye(s)\n";
    out << "states:";
    for (int state : s.states) out << " " << state << " (" << stateName(state) << ")";
    out << "\n";
    out << "video: " << s.videoStreams << " stream(s) of " << s.videoWidth << "x" << s.videoHeight
        << ", " << s.videoFrames << " frames, " << s.videoBytes << " bytes";
    for (const std::string& f : s.videoFiles) out << ", " << f;
    out << "\n";
    if (H264Decoder::available() && mOptions.decode) {
        out << "decoded: " << s.decodedPictures << " pictures of " << s.decodedWidth << "x"
            << s.decodedHeight << ", " << s.decodeErrors << " errors\n";
        out << "pictures:";
        for (const std::string& f : s.pngFiles) out << " " << f;
        out << "\n";
    } else {
        out << "decoded: none (no libavcodec in this build)\n";
    }
    for (const AudioFileRecord& a : s.audioFiles) {
        out << "audio " << streamName(a.stream) << ": " << a.rate << " Hz, " << a.channels
            << " ch, " << a.bytes << " bytes" << (a.path.empty() ? "" : " in " + a.path) << "\n";
    }
    out << "microphone: opened " << s.microphoneOpens << " time(s), " << s.microphoneBlocks
        << " blocks sent\n";
    out << "phone calls:";
    for (const std::string& c : s.calls) out << " [" << c << "]";
    out << "\n";
    out << "media: " << s.mediaStatus << " status, " << s.mediaMetadata << " metadata\n";
    out << "focus: " << s.audioFocusRequests << " audio, " << s.videoFocusRequests
        << " video; voice sessions " << s.voiceSessions << "; bluetooth pairings "
        << s.bluetoothPairings << "\n";
    out << "navigation: " << s.navigationEvents << " event(s)\n";
    out << "keys:";
    for (const std::string& k : s.keys) out << " " << k;
    out << "\n";
    return out.str();
}

}  // namespace demohost
