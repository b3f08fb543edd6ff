#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "AccessorySocket.h"
#include "BtCommEndpoint.h"
#include "MiravoSettings.h"
#include "PhoneState.h"
#include "Thread.h"

namespace libmiravo {

class ILinuxAccessoryTransport;

// The TCP server of WifiAccessoryCommunication; run() is the accept loop.
//
// A run (expectPhone or init, to stop) takes the first phone that connects while it waits; a phone
// that connects while that connection is up replaces it: the old one is shut down and the new one
// kept for the next run, which serves it without starting the wireless setup. Any other
// connection (no run waiting, nothing to replace) is closed at once. Which connection is whose is
// one PhoneState, changed only through phoneStep() (see PhoneState.h); the functions here do the
// socket calls and the logging the steps ask for.
//
// Threads: the accept thread installs each accepted phone; the link's reader and writer
// threads read and write through the run's connection; the run-loop thread waits for it,
// tests it and stops it. The connections are AccessorySockets in mPhones (see there).
// The server descriptors belong to startServer until the accept thread starts, to that
// thread while it runs, and to stopServer after it joined it.
class WifiAccessoryCommunicationPrivate : public Thread {
public:
    WifiAccessoryCommunicationPrivate();
    // Stops the run and the server, joining the accept thread.
    ~WifiAccessoryCommunicationPrivate() override;

    // Begins a run: from now on the next phone that connects is the run's.
    void expectPhone();
    // Begins the run when expectPhone has not, then starts the wireless setup.
    bool init(ILinuxAccessoryTransport* transport, MiravoSettings* settings);
    bool start() { return true; }
    void stop();
    void restart();
    bool isRunning();
    bool isConnectionReady() { return isRunning(); }
    bool waitConnectionReady();
    bool readBytes(uint8_t* buffer, int length, int* bytesRead, int timeoutMs);
    bool writeBytes(const uint8_t* buffer, int length, int* bytesWritten, int timeoutMs);
    void startServer(int port);
    void stopServer();
    void shutdownWrites();

    void setStopRequestHandler(std::function<void()> handler) {
        mBtComm.setStopRequestHandler(std::move(handler));
    }
    void setWifiInfoReload(std::function<void(MiravoSettings*)> reload);
    int boundPort() const { return mBoundPort.load(); }

protected:
    void run() override;

private:
    // Opens the wake-up socket when needed, then the listening socket when none is open;
    // on failure `error` says why and nothing stays open but the wake-up socket.
    bool initServer(std::string* error);
    // The address and access point the wireless setup hands the phone, from the run's
    // settings once their access-point values are refreshed.
    void initWifiInfo(MiravoSettings* settings);
    // initServer, logging a failure when it differs from the last one.
    bool prepareServer();
    void closeListeningSocket();
    // Waits up to `timeoutMs` for the wake-up socket; true when it is readable.
    bool waitForQuit(int quitFd, int timeoutMs);
    void acceptClient(int serverFd);
    using Phones = PhoneState<AccessorySocket>;
    using PhoneChange = PhoneStep<AccessorySocket>;
    // Applies `event` to mPhones and wakes the waiters; mLock held. The caller acts on the step.
    PhoneChange change(const PhoneEvent<AccessorySocket>& event);
    static void logNotes(const PhoneChange& step);
    std::shared_ptr<AccessorySocket> client();
    std::shared_ptr<AccessorySocket> nextPhone();
    // Forgets `expected` as the next run's phone when it still is (it has hung up).
    void dropNextPhone(const std::shared_ptr<AccessorySocket>& expected);
    // Drops `expected` as the run's connection when it still is, and shuts it down.
    void dropClient(const std::shared_ptr<AccessorySocket>& expected);

    int mPort = 0;                       // Port to bind (0: a free one); owned like the fds.
    std::atomic<int> mBoundPort{0};      // Port listened on; 0 when none.
    std::atomic<int> mServerFd{-1};      // Listening socket; see the class comment.
    std::atomic<int> mServerQuitFd{-1};  // Wake-up socket of the accept loop.
    std::mutex mServerLock;              // Serialises startServer and stopServer.
    std::string mServerError;            // Last preparation failure logged; owned like the fds.
    bool mNoStreamLogged = false;        // init without an RFCOMM stream was logged; run loop.

    std::mutex mLock;                  // Guards the fields below.
    std::condition_variable mChanged;  // Signalled when mPhones changes.
    // The run, its phone and the phone kept for the next run; users copy a connection under
    // mLock and use it outside.
    Phones mPhones;
    // Refreshes a run's access-point values; may be empty.
    std::function<void(MiravoSettings*)> mReloadWifiInfo;

    BtCommEndpoint mBtComm;  // Owned; the RFCOMM setup. Restart comes from a timer thread.
};

}  // namespace libmiravo
