#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "H264Decoder.h"
#include "IMiravo.h"
#include "UnixRfcommTransport.h"
#include "WavFile.h"

namespace demohost {

struct DemoHostOptions {
    std::string rfcommPath;    // Unix socket the phones connect to (the RFCOMM stand-in).
    std::string defaultsPath;  // The library's two INI files.
    std::string userPath;
    std::string outputDir;      // Video, pictures and audio go here; empty: nothing is written.
    std::string microphoneWav;  // 16-bit PCM played as the microphone; empty: a 440 Hz tone.
    bool decode = true;         // Decode the video (when libavcodec is in the build).
    // Connections to serve before run() returns (0: until a quit); a phone that connects on
    // the RFCOMM socket while the library is idle starts the next one. A connection that
    // ended without the phone's bye-bye and is started again for the same phone (see run())
    // is not counted.
    int sessions = 1;
    // After a Disconnect the host did not ask for, how long the host waits for the phone's
    // RFCOMM stream to hang up before it starts again.
    int restartGraceMs = 500;
    // Asks that every library line written so far reach libraryLine(), then logSynced() be
    // called. Empty: libraryLine() is called as each line is written.
    std::function<void()> syncLog;
    // Each event line, without the time; none are shown when empty.
    std::function<void(const std::string&)> print;
    // Called on the video work-queue thread for every frame given to the video listener.
    std::function<void(size_t length)> onVideoFrame;
};

struct AudioFileRecord {
    std::string path;
    int stream = 0;
    unsigned rate = 0;
    unsigned channels = 0;
    uint64_t bytes = 0;
};

// What the host saw, for the summary and the tests.
struct DemoSummary {
    std::vector<int> states;  // Every state notification, in order.
    int sessionsStarted = 0;
    int sessionsEnded = 0;
    int rfcommPhones = 0;
    int restarts = 0;  // Connections started again for a phone still on RFCOMM.
    int byeByes = 0;   // Bye-bye requests of the phone, from the library's log.
    int videoStreams = 0;
    uint64_t videoFrames = 0;  // Access units after the codec configuration.
    uint64_t videoBytes = 0;
    int videoWidth = 0;  // Of the stream record.
    int videoHeight = 0;
    std::vector<std::string> videoFiles;
    int decodedPictures = 0;
    int decodedWidth = 0;
    int decodedHeight = 0;
    int decodeErrors = 0;
    std::vector<DecodedPicture> pictures;  // Every decoded picture, in order.
    std::vector<std::string> pngFiles;
    std::vector<AudioFileRecord> audioFiles;
    int microphoneOpens = 0;
    uint64_t microphoneBlocks = 0;
    std::vector<std::string> calls;  // "index state" per call state.
    int mediaStatus = 0;
    int mediaMetadata = 0;
    int audioFocusRequests = 0;
    int videoFocusRequests = 0;
    int voiceSessions = 0;
    int bluetoothPairings = 0;
    std::vector<std::string> keys;  // Host operations sent, in order.
    int navigationEvents = 0;
};

// A head-unit host application on the library's public interface: listeners that write
// what the phone projects to files, an RFCOMM stand-in on a Unix socket, keys, and one event
// loop. run() is the loop and runs on one thread; requestQuit() and the listeners may be
// called from any thread.
class DemoHost {
public:
    DemoHost(libmiravo::IMiravo* miravo, DemoHostOptions options);
    // Unregisters everything from the library and removes the socket.
    ~DemoHost();
    DemoHost(const DemoHost&) = delete;
    DemoHost& operator=(const DemoHost&) = delete;

    // Listens on the RFCOMM socket, registers the listeners and the stream, init()s the
    // library. False with the reason in `error`.
    bool open(std::string* error);
    // The event loop: phones on the RFCOMM socket, keys from `keysFd` (-1: none), quit
    // requests. Returns once the sessions are served or a quit request ended the running
    // connection (state 0 seen).
    // A connection that reached Connected and ended without the host asking (the phone's TCP
    // connection dropped, or it reconnected over TCP) is started again while the phone's
    // RFCOMM stream stays connected, so that the phone is served again. Not after the phone's
    // bye-bye, which the library reports only as its log line "bye bye request %d": the
    // phone ended the session, and is served again when it connects on RFCOMM anew.
    void run(int keysFd);
    // From any thread or a signal handler: ends run() after stopping the connection.
    void requestQuit();
    // The byte a signal handler writes to quit (async-signal-safe).
    int wakeFd() const { return mWake[1]; }

    // One line of the library's log, from any thread: navigation events and the phone's
    // bye-bye reach a host only this way.
    void libraryLine(const std::string& line);
    // From any thread: the lines asked for by syncLog have all been given to libraryLine().
    void logSynced();

    DemoSummary summary() const;
    std::string formatSummary() const;

private:
    class Listeners;

    void print(const std::string& line);
    // 1 for the first connection started, 0 before any.
    int sessionNumber() const;
    void handleWake();
    void handleState(int state);
    // The grace after an unasked Disconnect ended (and the log is synced): start again or not.
    void decideRestart();
    // One more connection served; run() ends once the sessions asked for are served.
    void served();
    // Milliseconds until the pending restart decision, -1 when none is pending.
    int restartWaitMs() const;
    void acceptPhone();
    void startSession();
    // One key byte (arrows arrive as ESC [ A..D).
    void handleKey(char c);
    void key(const std::string& name, const std::function<void()>& send);

    libmiravo::IMiravo* const mMiravo;  // Not owned; the library.
    const DemoHostOptions mOptions;
    std::unique_ptr<Listeners> mListeners;  // Owned; registered with the library.
    UnixRfcommTransport mTransport;         // Registered with the library.
    int mListenFd = -1;                     // Owned; the RFCOMM socket.
    int mWake[2] = {-1, -1};                // Owned; wakes run().

    mutable std::mutex mLock;  // Guards mSummary, mStates and mByeBye.
    DemoSummary mSummary;
    std::deque<int> mStates;  // Notified, not yet handled by run().
    bool mByeBye = false;     // The library logged the phone's bye-bye in this run.

    // run()'s own state (its thread only).
    bool mRunActive = false;       // start() called, state 0 not yet seen.
    bool mRestartPending = false;  // A new phone waits for the running session to end.
    bool mConnected = false;       // The running connection reached Connected.
    bool mDeciding = false;        // An unasked Disconnect waits for decideRestart().
    bool mLogSyncPending = false;  // syncLog asked, logSynced() not yet seen.
    std::chrono::steady_clock::time_point mDecideAt;  // End of the grace.
    int mServed = 0;  // Connections served, toward mOptions.sessions.
    bool mQuitting = false;
    bool mDone = false;
    int mEscape = 0;  // Bytes of an arrow key sequence seen.
};

const char* stateName(int state);

}  // namespace demohost
