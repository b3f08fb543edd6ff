#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testphone {

// What the phone learnt from the head unit's wireless setup.
struct RfcommSetupResult {
    int versionRequests = 0;  // Type 4 frames received.
    bool startRequested = false;
    std::string ip;  // Of the start request.
    int port = 0;
    bool infoReceived = false;
    std::string ssid;
    std::string bssid;
    bool passphraseReceived = false;  // Not kept: a secret.
    bool connectStatusSent = false;
    int setups = 0;  // Connect statuses sent: one per wireless setup the head unit ran.
    std::vector<int> otherTypes;  // Frames the phone does not take.
};

// The phone's side of the wireless setup over one end of a stream socket (not owned): answers
// the version request with a version response, the start request with an info request, the
// info response with a connect status of `connectStatus` (0: connected). Frames are a 2-byte
// big-endian payload length, a 2-byte big-endian type, then the message. Runs on its own
// thread from start() until stop() or the end of the stream.
class PhoneRfcommClient {
public:
    PhoneRfcommClient(int fd, int connectStatus = 0);
    ~PhoneRfcommClient();

    void start();
    void stop();
    // Waits up to `timeoutMs` until the connect status of the `setup`-th wireless setup was
    // sent or the thread ended; true when it was sent.
    bool waitDone(int timeoutMs, int setup = 1);
    RfcommSetupResult result() const;

private:
    void run();
    void receive();  // Until stop() or the end of the stream.
    void onFrame(uint16_t type, const std::string& payload);
    bool send(uint16_t type, const std::string& payload);

    const int mFd;  // Not owned.
    const int mConnectStatus;
    std::atomic<bool> mQuit{false};
    mutable std::mutex mLock;          // Guards mResult and mEnded.
    std::condition_variable mChanged;  // Connect status sent, or run() ended.
    RfcommSetupResult mResult;
    bool mEnded = false;  // run() returned.
    std::thread mThread;
};

}  // namespace testphone
