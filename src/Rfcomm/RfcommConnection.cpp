#include "RfcommConnection.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "ConnectStatusReader.h"
#include "ILinuxAccessoryTransport.h"
#include "IRfcommWifiMsgCallbacks.h"
#include "ProtoParse.h"
#include "RfcommFrames.h"
#include "SetupFrameReader.h"
#include "Thread.h"
#include "Timer.h"
#include "VeskLog.h"

namespace libmiravo {

namespace {

const char* const kSourceName = "src/Rfcomm/RfcommConnection";  // Named in parse-failure lines.

}  // namespace

// Threads: the reader (run) handles every frame and answers; the timer thread resends the
// version request; the thread of start() may send one too. Frames are written under mWriteLock.
class RfcommConnectionPrivate : public Thread,
                                public ITimerCallback,
                                private SetupFrameReader::IVisitor {
public:
    RfcommConnectionPrivate(ILinuxAccessoryTransport* transport, IRfcommWifiMsgCallbacks* callbacks,
                            const wifi_discovery::WifiVersionRequest& versionRequest)
        : mTransport(transport),
          mCallbacks(callbacks),
          mTimer(new Timer(RfcommConnection::kResendTimerId, RfcommConnection::kResendPeriodMs,
                           this, Timer::kRepeating)),
          mRunning(false),
          mLoopEnded(false),
          mVersionRequest(versionRequest) {}

    // The order matters. The reader looks at mRunning only between reads, so the flag is cleared
    // and the stream closed before the join. The timer is stopped after the join because the
    // reader itself starts and stops it, and could start it again after an earlier stop. The
    // endpoint has usually closed the transport already, so close() must accept a second call.
    ~RfcommConnectionPrivate() override {
        mRunning = false;
        if (mTransport != nullptr) mTransport->close();
        join();
        mTimer->stop();
        mTimer.reset();
    }

    // Starts the reader, or restarts the dialogue when one was started before. mRunning stays true
    // after a read failure, so a later start also sends a version request from the caller's
    // thread, then joins the finished reader and starts a new one, which sends its own.
    void startReader() {
        std::lock_guard<std::mutex> hold(mStartLock);
        if (mRunning) sendVersionRequestMessage();
        // A reader that left its loop after a read failure is finishing: reap it and start anew.
        if (isRunning() && mLoopEnded) join();
        // Both flags are set before start(): the new reader tests mRunning at once, and may soon
        // set mLoopEnded itself, which a later reset would wipe out.
        mRunning = true;
        mLoopEnded = false;
        start();
    }

    // Returns only when the reader has ended, so it must not be called from a callback: the reader
    // would wait for itself.
    void stopReader() {
        std::lock_guard<std::mutex> hold(mStartLock);
        mRunning = false;
        join();
    }

    bool sendVersionRequestMessage() {
        if (mTransport == nullptr) return false;
        veskLog("sendVersionRequestMessage");
        return sendFrame(wifi_discovery::MESSAGE_WIFI_VERSION_REQUEST_BT, mVersionRequest);
    }

    bool sendStartRequestMessage(const std::string& ip, int port) {
        if (mTransport == nullptr) return false;
        VESK_LOG_REPEATABLE("sendStartRequestMessage, ip[%s], port[%d]",
                            VeskUtil::EscapeForLog(ip).c_str(), port);
        return sendFrame(wifi_discovery::MESSAGE_WIFI_REQUEST_START_BT, makeStartRequest(ip, port));
    }

    bool sendWifiInfoResponseMessage(const std::string& ssid, const std::string& passphrase,
                                     const std::string& bssid, int mode) {
        if (mTransport == nullptr) return false;
        VESK_LOG_REPEATABLE("send wifi info msg, ssid[%s], bssid[%s], mode[%d]",
                            VeskUtil::EscapeForLog(ssid).c_str(),
                            VeskUtil::EscapeForLog(bssid).c_str(), mode);
        return sendFrame(wifi_discovery::MESSAGE_WIFI_RESPONSE_INFO_BT,
                         makeInfoResponse(ssid, passphrase, bssid));
    }

    // Runs on the timer's thread, so it may meet an answer being sent by the reader; mWriteLock
    // keeps the two frames apart.
    void onTimer(unsigned int id) override {
        if (id != RfcommConnection::kResendTimerId) return;
        veskLog("rfcomm connection restart communication timer timeout");
        sendVersionRequestMessage();
    }

protected:
    void run() override {
        // With either pointer null the thread ends at once, which is why the loop and the handlers
        // below use both without a check.
        if (mTransport == nullptr || mCallbacks == nullptr) return;
        runLoop();
    }

private:
    // One frame per write call, whole: marshal and write under one lock.
    bool sendFrame(uint16_t type, const google::protobuf::MessageLite& message) {
        if (mTransport == nullptr) return false;
        // Covers the marshalling too, because all senders share mFrame; a second sender could
        // otherwise overwrite a frame before it is written.
        std::lock_guard<std::mutex> hold(mWriteLock);
        if (!marshallProto(type, &message, &mFrame)) return false;
        int length = static_cast<int>(mFrame.size());
        // A short write counts as failure and the rest is not sent. For the version request the
        // next timer period serves as the retry.
        bool wrote = mTransport->write(mFrame.begin(), length, 0) == length;
        mFrame.reset(0);
        return wrote;
    }

    // mRunning was set by startReader, so a stop that comes before this point still counts.
    void runLoop() {
        sendVersionRequestMessage();
        mTimer->start();
        SetupFrameReader reader;
        while (mRunning) {
            const int capacity = static_cast<int>(reader.writableSize());
            int n = mTransport->read(reader.writableData(), capacity, 0);
            if (n == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            if (n < 0) {
                veskLog("rfcomm read header failed, ret = %d", n);
                break;
            }
            if (n > capacity) {
                veskLog("rfcomm read returned %d for %d bytes, stream failed", n, capacity);
                break;
            }
            switch (reader.commit(static_cast<size_t>(n), *this)) {
                case SetupFrameReader::Wait::kHeader:
                    VESK_TRACE_REPEATABLE("rfcom read header ret = %d, wait for more data\n", n);
                    break;
                case SetupFrameReader::Wait::kPayload:
                    VESK_LOG_REPEATABLE("rfcom, buf len[%d] < msg len[%d], wait for more data",
                                        static_cast<int>(reader.held()),
                                        static_cast<int>(reader.pendingFrameSize()));
                    break;
                case SetupFrameReader::Wait::kFrame:
                case SetupFrameReader::Wait::kSkipping:
                    break;
            }
        }
        mLoopEnded = true;
        mTimer->stop();
        veskLog("rfcom connection runloop end\n");
    }

    void onFrame(uint16_t type, const uint8_t* payload, size_t length) override {
        msgProc(type, reinterpret_cast<const char*>(payload), static_cast<int>(length));
    }

    void onOversized(uint16_t type, size_t payloadLength) override {
        VESK_LOG_REPEATABLE(
            "rfcom frame type %u of %zu payload bytes exceeds the %zu-byte buffer, skipped", type,
            payloadLength, SetupFrameReader::kBufferSize);
    }

    void msgProc(int type, const char* payload, int length) {
        switch (type) {
            case wifi_discovery::MESSAGE_WIFI_REQUEST_INFO_BT:
                VESK_TRACE_REPEATABLE("------------------MESSAGE_WIFI_REQUEST_INFO_BT");
                handleRequestWifiInfo(payload, length);
                break;
            case wifi_discovery::MESSAGE_WIFI_VERSION_RESPONSE_BT:
                VESK_TRACE_REPEATABLE("------------------MESSAGE_WIFI_VERSION_RESPONSE_BT");
                handleVersionResponse(payload, length);
                break;
            case wifi_discovery::MESSAGE_WIFI_CONNECT_STATUS_BT:
                VESK_TRACE_REPEATABLE("------------------MESSAGE_WIFI_CONNECT_STATUS_BT");
                handleConnectStatus(payload, length);
                break;
            case wifi_discovery::MESSAGE_WIFI_RESPONSE_START_BT:
                VESK_TRACE_REPEATABLE("------------------MESSAGE_WIFI_RESPONSE_START_BT");
                handleStartResponse(payload, length);
                break;
            default:
                break;  // Not for the head unit: dropped.
        }
    }

    // The request's type says everything needed, so its payload is not parsed.
    void handleRequestWifiInfo(const char*, int) { mCallbacks->WifiInfoRequest(); }

    void handleVersionResponse(const char* payload, int length) {
        wifi_discovery::WifiVersionResponse response;
        if (!parseBytes(payload, static_cast<size_t>(length), &response, kSourceName, __LINE__)) {
            VESK_TRACE_REPEATABLE("handleVersionResponse: parse proto error!");
            return;
        }
        int status = response.has_version_status() ? response.version_status() : -1;
        int channel =
            response.has_selected_wifi_channel_type() ? response.selected_wifi_channel_type() : -1;
        if (status == wifi_discovery::STATUS_NO_SUPPORTED_WIFI_CHANNELS) {
            VESK_LOG_REPEATABLE(
                "wifi version response status %d, STATUS_NO_SUPPORTED_WIFI_CHANNELS", status);
            return;
        }
        mCallbacks->WifiVersionResponse(response.major_version(), response.minor_version(),
                                        response.device_serial(), status, channel);
    }

    void handleStartResponse(const char* payload, int length) {
        wifi_discovery::WifiStartResponse response;
        if (!parseBytes(payload, static_cast<size_t>(length), &response, kSourceName, __LINE__)) {
            VESK_TRACE_REPEATABLE("handleStartResponse: parse proto error!");
            return;
        }
        mCallbacks->WifiStartResponse(response.ip_address(),
                                      response.has_port() ? response.port() : -1);
    }

    void handleConnectStatus(const char* payload, int length) {
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(payload);
        ConnectStatusResult result = readConnectStatus(bytes, static_cast<size_t>(length));
        switch (result.error) {
            case ConnectStatusResult::kStatusWireType:
                VESK_LOG_REPEATABLE("Invalid wire type for connect_status: %d",
                                    static_cast<int>(result.wireType));
                break;
            case ConnectStatusResult::kStatusOverflow:
                VESK_LOG_REPEATABLE("Varint overflow while parsing connect_status");
                break;
            case ConnectStatusResult::kHintWireType:
                VESK_LOG_REPEATABLE("Unknown wire type for error_message_hint: %d",
                                    static_cast<int>(result.wireType));
                break;
            case ConnectStatusResult::kHintLengthOverflow:
                VESK_LOG_REPEATABLE("String length varint overflow");
                break;
            case ConnectStatusResult::kHintTooLong:
                VESK_LOG_REPEATABLE("String data exceeds buffer length");
                break;
            case ConnectStatusResult::kUnknownWireType:
                VESK_LOG_REPEATABLE("Unknown field number: %d, wire type: %d",
                                    static_cast<int>(result.field),
                                    static_cast<int>(result.wireType));
                break;
            case ConnectStatusResult::kNone:
            case ConnectStatusResult::kEmpty:
            case ConnectStatusResult::kTruncated:
            case ConnectStatusResult::kBadSkip:
            case ConnectStatusResult::kTagOverflow:
                break;
        }
        if (result.error != ConnectStatusResult::kNone) {
            VESK_TRACE_REPEATABLE("Failed to parse WifiConnectStatus, len=%d\n", length);
            VESK_LOG_REPEATABLE("Failed to parse WifiConnectStatus, len=%d", length);
            if (length >= 1 && length <= 64) {
                static const char kHex[] = "0123456789abcdef";
                std::string raw;
                for (int i = 0; i < length && i < 32; ++i) {
                    raw.push_back(kHex[bytes[i] >> 4]);
                    raw.push_back(kHex[bytes[i] & 15]);
                    raw.push_back(' ');
                }
                VESK_LOG_REPEATABLE("Raw data: %s", raw.c_str());
            }
            return;
        }
        VESK_TRACE_REPEATABLE("WifiConnectStatus parsed successfully, status: %d\n", result.status);
        VESK_LOG_REPEATABLE("WifiConnectStatus parsed successfully, status: %d", result.status);
        mCallbacks->WifiConnectStatus(result.status);
        mTimer->stop();
    }

    ILinuxAccessoryTransport* const mTransport;  // Not owned; the host's stream, may be null.
    IRfcommWifiMsgCallbacks* const mCallbacks;   // Not owned; receiver of parsed messages.
    std::unique_ptr<Timer> mTimer;               // Owned resend timer.
    std::atomic<bool> mRunning;                  // Set while the reader is to run.
    std::atomic<bool> mLoopEnded;                // The reader left its loop (failure or stop).
    std::mutex mStartLock;                       // Serialises starting and stopping the reader.
    std::mutex mWriteLock;                       // Held from marshalling to the end of a write.
    IoBuffer mFrame;                             // Guarded by mWriteLock. The frame being sent.
    // What every version request of this connection sends.
    const wifi_discovery::WifiVersionRequest mVersionRequest;
};

RfcommConnection::RfcommConnection(ILinuxAccessoryTransport* transport,
                                   IRfcommWifiMsgCallbacks* callbacks,
                                   const wifi_discovery::WifiVersionRequest& versionRequest)
    : mPrivate(new RfcommConnectionPrivate(transport, callbacks, versionRequest)) {}

// Defined here because the private class is complete only in this file. Its destructor closes the
// stream and joins the reader.
RfcommConnection::~RfcommConnection() = default;

void RfcommConnection::start() {
    mPrivate->startReader();
}

void RfcommConnection::stop() {
    mPrivate->stopReader();
}

bool RfcommConnection::sendVersionRequestMessage() {
    return mPrivate->sendVersionRequestMessage();
}

// The non-const reference needs a named string from the caller; the text is only read.
bool RfcommConnection::sendStartRequestMessage(std::string& ip, int port) {
    return mPrivate->sendStartRequestMessage(ip, port);
}

bool RfcommConnection::sendWifiInfoResponseMessage(std::string& ssid, std::string& passphrase,
                                                   std::string& bssid, int mode) {
    return mPrivate->sendWifiInfoResponseMessage(ssid, passphrase, bssid, mode);
}

}  // namespace libmiravo
