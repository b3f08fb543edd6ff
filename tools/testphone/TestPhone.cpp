#include "TestPhone.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "FrameCodec.h"
#include "SelfSignedCert.h"
#include "protos.pb.h"

namespace testphone {

namespace {

// Message types, carried in the first two bytes of a message. Of those received, 1, 3, 4 and FFFF
// are accepted in plain text and only on channel 0; 7, 8 and 9 belong to channel-control frames
// and go through onChannelControl().
constexpr uint16_t kVersionRequest = 1;
constexpr uint16_t kVersionResponse = 2;
constexpr uint16_t kEncapsulatedSsl = 3;
constexpr uint16_t kAuthComplete = 4;
constexpr uint16_t kDiscoveryRequest = 5;
constexpr uint16_t kDiscoveryResponse = 6;
constexpr uint16_t kChannelOpenRequest = 7;
constexpr uint16_t kChannelOpenResponse = 8;
constexpr uint16_t kChannelCloseNotification = 9;
constexpr uint16_t kPingRequest = 11;
constexpr uint16_t kPingResponse = 12;
constexpr uint16_t kByeByeRequest = 15;
constexpr uint16_t kByeByeResponse = 16;
constexpr uint16_t kBatteryStatus = 23;
constexpr uint16_t kUnexpectedMessage = 0x00FF;
constexpr uint16_t kInternalError = 0x0FFF;
constexpr uint16_t kFramingError = 0xFFFF;

constexpr int kRefusalGraceMs = 300;  // After 00 FF, how long a late answer is awaited.

// Deterministic filler for the garbage frames.
std::string pseudoRandomBytes(size_t n, uint32_t seed) {
    std::string out(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        // A linear congruential step; the unsigned arithmetic wraps modulo 2^32. The top byte is
        // used because the low bits of such a generator repeat after short periods.
        seed = seed * 1664525u + 1013904223u;
        out[i] = static_cast<char>(seed >> 24);
    }
    return out;
}

std::string ms(double value) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.2f ms", value);
    return text;
}

}  // namespace

const char* misbehaviourName(Misbehaviour m) {
    switch (m) {
        case Misbehaviour::None: return "none";
        case Misbehaviour::SkipTls: return "skip-tls";
        case Misbehaviour::WrongCertificate: return "wrong-cert";
        case Misbehaviour::GarbageFrames: return "garbage";
        case Misbehaviour::LyingFragments: return "lying-fragments";
        case Misbehaviour::StopReading: return "stop-reading";
        case Misbehaviour::DisconnectMidFrame: return "disconnect-mid-frame";
        case Misbehaviour::NoPingAnswers: return "no-ping-answers";
        case Misbehaviour::DiscoveryFlood:
            return "discovery-flood";
        case Misbehaviour::DiscoveryFloodUnread:
            return "discovery-flood-unread";
    }
    return "none";
}

bool parseMisbehaviour(const std::string& name, Misbehaviour* out) {
    for (Misbehaviour m :
         {Misbehaviour::None, Misbehaviour::SkipTls, Misbehaviour::WrongCertificate,
          Misbehaviour::GarbageFrames, Misbehaviour::LyingFragments, Misbehaviour::StopReading,
          Misbehaviour::DisconnectMidFrame, Misbehaviour::NoPingAnswers,
          Misbehaviour::DiscoveryFlood, Misbehaviour::DiscoveryFloodUnread}) {
        if (name == misbehaviourName(m)) {
            *out = m;
            return true;
        }
    }
    return false;
}

const char* sessionEndName(SessionEnd end) {
    switch (end) {
        case SessionEnd::None: return "not ended";
        case SessionEnd::ByeByeCompleted: return "bye-bye completed";
        case SessionEnd::HeadUnitClosed: return "head unit closed the connection";
        case SessionEnd::RefusedWithoutTls: return "refused without TLS";
        case SessionEnd::AuthenticationFailed: return "authentication failed";
        case SessionEnd::PhoneDisconnected: return "phone disconnected";
        case SessionEnd::ProtocolError: return "protocol error";
        case SessionEnd::Timeout: return "timeout";
        case SessionEnd::ConnectFailed: return "connect failed";
        case SessionEnd::SocketError: return "socket error";
    }
    return "?";
}

SessionEnd expectedSessionEnd(const TestPhoneConfig& config) {
    switch (config.misbehaviour) {
        case Misbehaviour::None:
            if (config.dropTcp) return SessionEnd::PhoneDisconnected;
            return config.sendByeBye ? SessionEnd::ByeByeCompleted : SessionEnd::HeadUnitClosed;
        case Misbehaviour::SkipTls: return SessionEnd::RefusedWithoutTls;
        case Misbehaviour::WrongCertificate: return SessionEnd::AuthenticationFailed;
        case Misbehaviour::DisconnectMidFrame: return SessionEnd::PhoneDisconnected;
        case Misbehaviour::GarbageFrames:
        case Misbehaviour::LyingFragments:
        case Misbehaviour::StopReading:
        case Misbehaviour::NoPingAnswers:
        case Misbehaviour::DiscoveryFlood:
        case Misbehaviour::DiscoveryFloodUnread:
            return SessionEnd::HeadUnitClosed;
    }
    return SessionEnd::ByeByeCompleted;
}

int TestPhoneResult::channelsOpened() const {
    return static_cast<int>(std::count_if(channels.begin(), channels.end(), [](const PhoneChannel& c) {
        // openStatus means something only after the answer has come, so a channel still waiting
        // for its response is not counted as open.
        return c.answered && c.openStatus == 0;
    }));
}

TestPhone::TestPhone(TestPhoneConfig config) : mConfig(std::move(config)) {
    // -1 marks an id without a channel. Zero would not do, since it is the index of the first
    // entry in mResult.channels.
    mChannelIndex.fill(-1);
}

TestPhone::~TestPhone() = default;

// One handler per kind: a second call for the same kind replaces the first. The handler must not
// be null, because run() and allHandlersDone() call through the stored pointer without a check.
void TestPhone::addServiceHandler(ServiceKind kind, std::shared_ptr<IPhoneServiceHandler> handler) {
    mHandlers[kind] = std::move(handler);
}

// ---------------------------------------------------------------------------------------------
// PhoneLink.

void TestPhone::log(const std::string& line) {
    // Lines are kept in the result whether or not a sink is set, so the result holds the full log
    // in either case.
    mResult.steps.push_back(line);
    if (mConfig.logSink) {
        mConfig.logSink(line);
    } else {
        std::printf("%s\n", line.c_str());
        // Flushed line by line so that the output appears at once even when stdout is a pipe or a
        // file, where it is normally buffered.
        std::fflush(stdout);
    }
}

// The task runs later from runTimers(), never inside this call, even with a delay of 0. Negative
// delays count as 0. mTimerOrder lets timers with the same due time run in the order they were
// added.
void TestPhone::after(int delayMs, std::function<void()> task) {
    mTimers.push_back(Timer{Clock::now() + std::chrono::milliseconds(std::max(delayMs, 0)),
                            mTimerOrder++, std::move(task)});
}

int64_t TestPhone::nowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
        .count();
}

// Null for an id that was never assigned. The pointer leads into mResult.channels, so it must not
// be held across a push_back there.
const PhoneChannel* TestPhone::channel(uint8_t id) const {
    const int index = mChannelIndex[id];
    return index < 0 ? nullptr : &mResult.channels[static_cast<size_t>(index)];
}

bool TestPhone::sendMessage(uint8_t channel, uint16_t type,
                            const google::protobuf::MessageLite& message) {
    return sendTyped(channel, typedMessage(type, message));
}

// The control flag stays off here; channel-open requests need it and call sendFrames() directly.
// Whether to encrypt is decided anew on each call by tlsUp().
bool TestPhone::sendTyped(uint8_t channel, const std::string& typedBytes) {
    return sendFrames(channel, typedBytes, false, tlsUp());
}

// Last stop for outgoing bytes. After the end it refuses to write, because endSession() has closed
// the socket. A failed write ends the session itself, so callers that get false only need to
// return.
bool TestPhone::sendWire(const std::string& bytes) {
    if (mState == State::Ended) return false;
    std::string error;
    if (!mSocket.writeAll(bytes, mConfig.stepTimeoutMs, &error)) {
        endSession(SessionEnd::SocketError, "write: " + error);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Sending.

bool TestPhone::writeFrame(const WireFrame& frame) {
    std::string wire;
    if (!encodeFrame(frame, &wire)) {
        endSession(SessionEnd::ProtocolError,
                   "phone frame too long: " + std::to_string(frame.payload.size()) + " bytes");
        return false;
    }
    return sendWire(wire);
}

// The message is cut up before encryption, so each fragment is encrypted on its own and
// totalLength counts plaintext, not the bytes on the wire. It stops at the first failure, and
// false means that the session has ended.
bool TestPhone::sendFrames(uint8_t channel, const std::string& message, bool control,
                           bool encrypt) {
    for (const Fragment& fragment : splitMessage(message)) {
        WireFrame frame;
        frame.channel = channel;
        frame.flags = static_cast<uint8_t>(fragment.kind | (control ? kFlagControl : 0) |
                                           (encrypt ? kFlagEncrypted : 0));
        frame.totalLength = fragment.totalLength;
        if (encrypt) {
            if (!mTls.encrypt(fragment.bytes, &frame.payload)) {
                endSession(SessionEnd::ProtocolError, "phone TLS: " + mTls.lastError());
                return false;
            }
        } else {
            frame.payload = fragment.bytes;
        }
        if (!writeFrame(frame)) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Session end.

void TestPhone::endSession(SessionEnd end, const std::string& detail) {
    // The first call wins and later ones return at once, so a caller need not check whether
    // something deeper in the call chain has already ended the session.
    if (mState == State::Ended) return;
    // An outcome already known (awaitClose) stands; the close only confirms it.
    if (mResult.end == SessionEnd::None) {
        mResult.end = end;
        mResult.endDetail = detail;
    }
    log("session ended: " + std::string(sessionEndName(mResult.end)) +
        (mResult.endDetail.empty() ? "" : " (" + mResult.endDetail + ")"));
    // Ended stops loop(), onBytes(), runTimers() and further writes, so nothing here uses the
    // socket again after the close below.
    mState = State::Ended;
    mSocket.close();
}

// Records the outcome ahead of time and goes on reading until the head unit closes or the deadline
// passes. When the close comes, endSession() keeps this outcome: after a bye-bye from the head
// unit the result says ByeByeCompleted, not HeadUnitClosed. Callers that want a longer wait set
// mStateDeadline after this call, since it is overwritten here.
void TestPhone::awaitClose(SessionEnd end, const std::string& detail) {
    mResult.end = end;
    mResult.endDetail = detail;
    mState = State::AwaitClose;
    mStateDeadline = Clock::now() + std::chrono::milliseconds(mConfig.stepTimeoutMs);
}

void TestPhone::protocolError(const std::string& detail) {
    log("protocol error: " + detail);
    // Written directly because endSession() would keep an outcome already set by awaitClose(); a
    // protocol error during that wait has to replace it.
    mResult.end = SessionEnd::ProtocolError;
    mResult.endDetail = detail;
    endSession(SessionEnd::ProtocolError, detail);
}

// ---------------------------------------------------------------------------------------------
// Main loop.

TestPhoneResult TestPhone::run() {
    mStart = Clock::now();
    // A phone has its TLS context ready before it connects.
    PhoneTls::Config tls;
    tls.version = mConfig.tlsVersion;
    tls.certChainPem = mConfig.certPem;
    tls.keyPem = mConfig.keyPem;
    if (mConfig.verifyHeadUnit) tls.headUnitRootPem = mConfig.rootPem;
    if (mConfig.misbehaviour == Misbehaviour::WrongCertificate) {
        if (mConfig.wrongCertPem.empty()) {
            if (!makeSelfSignedCertificate("Vesk Phone", &tls.certChainPem, &tls.keyPem)) {
                endSession(SessionEnd::ProtocolError, "could not make a self-signed certificate");
                return mResult;
            }
            log("presenting a self-signed certificate (organisation \"Vesk Phone\")");
        } else {
            tls.certChainPem = mConfig.wrongCertPem;
            tls.keyPem = mConfig.wrongKeyPem;
            log("presenting the configured wrong certificate");
        }
    }
    if (!skipsTls() && !mTls.init(tls)) {
        endSession(SessionEnd::ProtocolError, "phone TLS set-up: " + mTls.lastError());
        return mResult;
    }

    std::string error;
    log("connecting to " + mConfig.host + ":" + std::to_string(mConfig.port));
    if (!mSocket.connect(mConfig.host, mConfig.port, mConfig.connectTimeoutMs, &error)) {
        mResult.end = SessionEnd::ConnectFailed;
        mResult.endDetail = error;
        log("connect failed: " + error);
        return mResult;
    }
    mResult.connected = true;
    log("connected");

    mState = State::AwaitVersionRequest;
    mStateDeadline = Clock::now() + std::chrono::milliseconds(mConfig.stepTimeoutMs);
    loop();
    mResult.durationMs =
        std::chrono::duration<double, std::milli>(Clock::now() - mStart).count();
    for (const auto& entry : mHandlers) {
        const std::string line = entry.second->summary();
        if (!line.empty()) mResult.handlerSummaries.push_back(line);
    }
    return mResult;
}

void TestPhone::loop() {
    const auto sessionDeadline = mStart + std::chrono::milliseconds(mConfig.sessionTimeoutMs);
    std::string incoming;
    while (mState != State::Ended) {
        const auto now = Clock::now();
        if (mAbort.load()) {
            if (mResult.end == SessionEnd::HeadUnitClosed) mResult.end = SessionEnd::None;
            endSession(SessionEnd::Timeout, "aborted");
            break;
        }
        if (now >= sessionDeadline) {
            if (mState == State::AwaitClose || mState == State::NotReading) {
                log("head unit did not close the connection");
                if (mResult.end == SessionEnd::HeadUnitClosed) {
                    mResult.end = SessionEnd::Timeout;
                    mResult.endDetail = "head unit kept the connection open";
                }
            }
            endSession(SessionEnd::Timeout, "session took longer than " +
                                                std::to_string(mConfig.sessionTimeoutMs) + " ms");
            break;
        }
        const bool stateTimed =
            mState != State::Running && mState != State::NotReading && mState != State::Flooding;
        if (stateTimed && now >= mStateDeadline) {
            if (mState == State::AwaitClose) {
                log("head unit did not close the connection within " +
                    std::to_string(mConfig.stepTimeoutMs) + " ms");
                if (mResult.end == SessionEnd::HeadUnitClosed) {
                    mResult.end = SessionEnd::Timeout;
                    mResult.endDetail = "head unit kept the connection open";
                }
                endSession(mResult.end, mResult.endDetail);
            } else if (mState == State::AwaitDiscovery &&
                       mConfig.misbehaviour == Misbehaviour::SkipTls) {
                endSession(SessionEnd::RefusedWithoutTls,
                           mResult.unexpectedReplies > 0 ? "discovery refused with 00 FF"
                                                         : "no answer to plain discovery");
            } else {
                endSession(SessionEnd::Timeout, "no answer within " +
                                                    std::to_string(mConfig.stepTimeoutMs) + " ms");
            }
            break;
        }
        if (mState == State::Running) {
            for (const auto& ping : mPingsInFlight) {
                if (now - ping.second.sent > std::chrono::milliseconds(mConfig.stepTimeoutMs)) {
                    endSession(SessionEnd::Timeout, "ping " + std::to_string(ping.first) +
                                                        " unanswered");
                    return;
                }
            }
        }

        auto wake = now + std::chrono::milliseconds(50);
        for (const Timer& t : mTimers) wake = std::min(wake, t.due);
        if (stateTimed) wake = std::min(wake, mStateDeadline);
        const int waitMs = static_cast<int>(std::max<int64_t>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count()));

        if (mState == State::Flooding) {
            floodStep();
            if (mState == State::Ended) break;
        }
        if (mState == State::NotReading || (mState == State::Flooding && !floodReads())) {
            if (mSocket.waitPeerClosed(mState == State::Flooding ? 1 : std::max(waitMs, 1))) {
                mResult.headUnitClosed = true;
                log("head unit closed the connection");
                endSession(SessionEnd::HeadUnitClosed, mResult.endDetail);
                break;
            }
        } else {
            std::string error;
            incoming.clear();
            switch (mSocket.readSome(&incoming, waitMs, &error)) {
                case PhoneSocket::ReadResult::Data:
                    mParser.feed(incoming.data(), incoming.size());
                    onBytes();
                    break;
                case PhoneSocket::ReadResult::Timeout:
                    break;
                case PhoneSocket::ReadResult::Closed:
                    mResult.headUnitClosed = true;
                    log("head unit closed the connection" +
                        std::string(mParser.buffered() > 0 ? " inside a frame" : ""));
                    endSession(SessionEnd::HeadUnitClosed, "connection closed by the head unit");
                    break;
                case PhoneSocket::ReadResult::Error:
                    endSession(SessionEnd::SocketError, error);
                    break;
            }
        }
        if (mState != State::Ended) runTimers();
        if (mState != State::Ended) maybeFinish();
    }
}

void TestPhone::runTimers() {
    for (;;) {
        // The clock is read and the list searched again for every task, so timers that a task
        // adds, or that fall due while it runs, are picked up in the same call. The earliest due
        // time goes first, then the lower order number.
        const auto now = Clock::now();
        auto next = mTimers.end();
        for (auto it = mTimers.begin(); it != mTimers.end(); ++it) {
            if (it->due <= now &&
                (next == mTimers.end() || it->due < next->due ||
                 (it->due == next->due && it->order < next->order))) {
                next = it;
            }
        }
        if (next == mTimers.end() || mState == State::Ended) return;
        // The task is moved out and its entry erased before the call, because a task may call
        // after(), as sendPing() does, and the push_back there can invalidate the iterator.
        std::function<void()> task = std::move(next->task);
        mTimers.erase(next);
        task();
    }
}

// ---------------------------------------------------------------------------------------------
// Receiving.

void TestPhone::onBytes() {
    WireFrame frame;
    std::string error;
    // One read may bring several frames or just part of one, so this goes on until the parser
    // needs more. The state is checked before every frame: once a frame has ended the session,
    // those behind it must not be handled.
    while (mState != State::Ended && mState != State::NotReading) {
        const FrameParser::Result r = mParser.next(&frame, &error);
        if (r == FrameParser::Result::NeedMore) return;
        if (r == FrameParser::Result::Error) {
            protocolError("bad frame from the head unit: " + error);
            return;
        }
        onFrame(frame);
    }
}

// Works in stages: decrypt, branch off channel control, reassemble, then apply the encryption
// rules. Those rules depend on the message type, which is known only when the whole message has
// been put together.
void TestPhone::onFrame(const WireFrame& frame) {
    std::string plain;
    bool clearButFlagged = false;
    if (frame.encrypted() && mTls.handshakeDone()) {
        if (!mTls.decrypt(frame.payload, &plain)) {
            protocolError("cannot decrypt frame on channel " + std::to_string(frame.channel) +
                          ": " + mTls.lastError());
            return;
        }
        // An empty plaintext is refused here, before it could enter reassembly as a fragment that
        // adds nothing.
        if (plain.empty()) {
            protocolError("encrypted frame without plaintext on channel " +
                          std::to_string(frame.channel));
            return;
        }
    } else {
        plain = frame.payload;
        // A frame flagged as encrypted before the handshake is done cannot be decrypted. Its
        // payload is taken as it is and the mismatch remembered, to be judged below once the type
        // is known.
        clearButFlagged = frame.encrypted();
    }

    if (frame.control()) {
        // Channel-control messages bypass the reassembler, so one frame has to hold the whole
        // message.
        if (frame.kind() != kFragUnfragmented) {
            protocolError("fragmented channel-control frame on channel " +
                          std::to_string(frame.channel));
            return;
        }
        // Channel control is accepted only when it was really decrypted; the flag alone on a clear
        // frame is not enough.
        if (!frame.encrypted() || clearButFlagged) {
            protocolError("channel-control frame in the clear on channel " +
                          std::to_string(frame.channel));
            return;
        }
        onChannelControl(frame.channel, plain);
        return;
    }

    std::string message;
    std::string error;
    // Each channel has its own reassembler, so fragments of messages on different channels may
    // arrive interleaved.
    switch (mReassembly[frame.channel].add(frame.kind(), frame.totalLength, plain, &message,
                                           &error)) {
        case Reassembler::Result::Incomplete:
            return;
        case Reassembler::Result::Error:
            protocolError("channel " + std::to_string(frame.channel) + ": " + error);
            return;
        case Reassembler::Result::Message:
            break;
    }
    // The type takes two bytes, and both readU16() here and substr(2) in onMessage() rely on their
    // being there.
    if (message.size() < 2) {
        protocolError("message shorter than its type on channel " + std::to_string(frame.channel));
        return;
    }
    const uint16_t type = readU16(message, 0);
    if (clearButFlagged) {
        // Before TLS only the bare error replies may be flagged encrypted.
        if ((type != kUnexpectedMessage && type != kInternalError) || message.size() != 2) {
            protocolError("encrypted-flagged " + controlTypeName(type) +
                          " sent in the clear on channel " + std::to_string(frame.channel));
            return;
        }
    } else if (!frame.encrypted()) {
        // The phase before TLS needs just these types, and the branch below refuses the same four
        // when they come encrypted. Everything else in plain text is a protocol error: a plain
        // discovery response (6) ends the session here, and so does a 00 FF without the encrypted
        // flag.
        const bool plainAllowed = frame.channel == 0 &&
                                  (type == kFramingError || type == kVersionRequest ||
                                   type == kEncapsulatedSsl || type == kAuthComplete);
        if (!plainAllowed) {
            protocolError("plain " + controlTypeName(type) + " on channel " +
                          std::to_string(frame.channel));
            return;
        }
    } else if (type == kVersionRequest || type == kEncapsulatedSsl || type == kAuthComplete ||
               type == kFramingError) {
        protocolError("encrypted " + controlTypeName(type));
        return;
    }
    onMessage(frame.channel, message, frame.encrypted() && !clearButFlagged);
}

void TestPhone::onMessage(uint8_t channel, const std::string& message, bool encrypted) {
    (void)encrypted;
    const uint16_t type = readU16(message, 0);
    const std::string body = message.substr(2);
    // The two error replies are handled before the split by channel, because they may come on any
    // channel, even one that is not open. They are counted and the session goes on; a body makes
    // them a protocol error.
    if (type == kUnexpectedMessage || type == kInternalError) {
        if (!body.empty()) {
            protocolError(controlTypeName(type) + " with a body");
            return;
        }
        if (type == kUnexpectedMessage) {
            ++mResult.unexpectedReplies;
            log("head unit answered unexpected message (00 FF) on channel " +
                std::to_string(channel));
            if (mConfig.misbehaviour == Misbehaviour::SkipTls && mState == State::AwaitDiscovery) {
                // The refusal is in, but a discovery answer could still follow and would be a
                // protocol error, so the phone listens a little longer. When this shortened
                // deadline passes, loop() reports RefusedWithoutTls.
                mStateDeadline = Clock::now() + std::chrono::milliseconds(kRefusalGraceMs);
            }
        } else {
            ++mResult.internalErrorReplies;
            log("head unit answered internal error (0F FF) on channel " + std::to_string(channel));
        }
        return;
    }
    if (channel == 0) {
        onControlMessage(type, body, encrypted);
    } else {
        onServiceMessage(channel, type, body);
    }
}

void TestPhone::onControlMessage(uint16_t type, const std::string& body, bool encrypted) {
    (void)encrypted;
    switch (type) {
        case kVersionRequest: handleVersionRequest(body); return;
        case kEncapsulatedSsl: handleTls(body); return;
        case kAuthComplete: handleAuthComplete(body); return;
        case kDiscoveryResponse: handleDiscoveryResponse(body); return;
        case kPingRequest: handlePingRequest(body); return;
        case kPingResponse: handlePingResponse(body); return;
        case kFramingError:
            ++mResult.framingErrorNotices;
            log("head unit reported a framing error (FF FF)");
            // An outcome already awaited is left alone: if the notice comes in answer to garbage
            // frames, the detail stays "after garbage frames" and only the counter changes.
            if (mState != State::AwaitClose && mState != State::Ended) {
                awaitClose(SessionEnd::HeadUnitClosed, "after a framing error notice");
            }
            return;
        case kByeByeRequest: {
            vesk::ByeByeRequest request;
            if (!request.ParseFromString(body)) {
                protocolError("BYEBYE_REQUEST does not parse");
                return;
            }
            log("head unit says bye-bye (reason " + std::to_string(request.reason()) +
                "); answering");
            sendMessage(0, kByeByeResponse, vesk::ByeByeResponse());
            // If sending the answer failed, the session is already Ended, and awaitClose() would
            // set the state back to a live one.
            if (mState != State::Ended) awaitClose(SessionEnd::ByeByeCompleted, "head unit's bye-bye");
            return;
        }
        case kByeByeResponse:
            if (mState != State::ByeByeSent) {
                protocolError("BYEBYE_RESPONSE without a request");
                return;
            }
            log("bye-bye answered; closing");
            // The phone asked for this bye-bye, so it closes the connection itself. When the head
            // unit asks, the phone answers and leaves the close to the head unit.
            endSession(SessionEnd::ByeByeCompleted, "bye-bye answered");
            return;
        default:
            // Types without a case are no error: they are kept with their body in the result and
            // the session goes on.
            mResult.controlMessages.push_back(PhoneMessage{0, type, body});
            log("received " + controlTypeName(type) + " (" + std::to_string(body.size()) +
                " bytes)");
            return;
    }
}

// Handles channel-control frames, which have already been decrypted. The phone is the side that
// opens channels, so just the answer to an open and a close notification are accepted; a
// CHANNEL_OPEN_REQUEST from the head unit is a protocol error.
void TestPhone::onChannelControl(uint8_t channel, const std::string& message) {
    if (message.size() < 2) {
        protocolError("channel-control message shorter than its type");
        return;
    }
    const uint16_t type = readU16(message, 0);
    const std::string body = message.substr(2);
    if (type == kChannelOpenResponse) {
        handleOpenResponse(channel, body);
    } else if (type == kChannelCloseNotification) {
        log("head unit closed channel " + std::to_string(channel));
        mResult.controlMessages.push_back(PhoneMessage{channel, type, body});
    } else {
        protocolError("channel-control " + controlTypeName(type) + " on channel " +
                      std::to_string(channel));
    }
}

void TestPhone::onServiceMessage(uint8_t channelId, uint16_t type, const std::string& body) {
    const PhoneChannel* open = channel(channelId);
    // A requested channel is not enough: until its response has arrived with status 0, a message
    // on it is a protocol error. The same goes for a channel that was refused.
    if (open == nullptr || !open->answered || open->openStatus != 0) {
        protocolError("message " + std::to_string(type) + " on channel " +
                      std::to_string(channelId) + ", which is not open");
        return;
    }
    IPhoneServiceHandler* handler = handlerFor(channelId);
    // The handler gets the first say. If there is none, or it returns false, the message is logged
    // and listed as unhandled, which does not end the session.
    if (handler != nullptr && handler->onMessage(*this, *open, type, body)) return;
    // Room for "0x", four digits and the terminator, 7 bytes in all; a 16-bit type never needs
    // more digits.
    char hex[8];
    std::snprintf(hex, sizeof(hex), "0x%04X", type);
    log(std::string("unhandled message ") + hex + " on channel " + std::to_string(channelId) +
        " (" + serviceKindName(open->kind) + "), " + std::to_string(body.size()) + " bytes");
    mResult.unhandledMessages.push_back(PhoneMessage{channelId, type, body});
}

IPhoneServiceHandler* TestPhone::handlerFor(uint8_t channelId) const {
    const PhoneChannel* open = channel(channelId);
    if (open == nullptr) return nullptr;
    // Looked up by kind, not by channel id, so channels of the same kind share one handler.
    auto it = mHandlers.find(open->kind);
    return it == mHandlers.end() ? nullptr : it->second.get();
}

// ---------------------------------------------------------------------------------------------
// Control steps.

void TestPhone::handleVersionRequest(const std::string& body) {
    if (mState != State::AwaitVersionRequest) {
        protocolError("second VERSION_REQUEST");
        return;
    }
    if (body.size() < 4) {
        protocolError("VERSION_REQUEST of " + std::to_string(body.size()) + " bytes");
        return;
    }
    vesk::VersionRequestOptions options;
    if (!options.ParseFromArray(body.data() + 4, static_cast<int>(body.size() - 4))) {
        protocolError("VERSION_REQUEST options do not parse");
        return;
    }
    const uint16_t major = readU16(body, 0);
    const uint16_t minor = readU16(body, 2);

    std::string response;
    appendU16(&response, kVersionResponse);
    appendU16(&response, major);
    appendU16(&response, minor);
    appendU16(&response, 0);  // Accepted.
    vesk::VersionResponseOptions answer;
    if (mConfig.headUnitPingIntervalMs != 0 || mConfig.headUnitPingTimeoutMs != 0) {
        vesk::PingConfiguration* ping =
            answer.mutable_connection_configuration()->mutable_ping_configuration();
        if (mConfig.headUnitPingIntervalMs != 0) ping->set_interval_ms(mConfig.headUnitPingIntervalMs);
        if (mConfig.headUnitPingTimeoutMs != 0) ping->set_timeout_ms(mConfig.headUnitPingTimeoutMs);
    }
    response += answer.SerializeAsString();
    std::string line = "version request " + std::to_string(major) + "." + std::to_string(minor) +
                       " answered: accepted";
    if (answer.has_connection_configuration()) {
        const vesk::PingConfiguration& ping = answer.connection_configuration().ping_configuration();
        line += "; asked for head unit pings";
        if (ping.has_interval_ms()) line += " every " + std::to_string(ping.interval_ms()) + " ms";
        if (ping.has_timeout_ms()) line += ", timeout " + std::to_string(ping.timeout_ms()) + " ms";
    }
    log(line);
    mResult.versionExchanged = true;
    if (!sendFrames(0, response, false, false)) return;

    mStateDeadline = Clock::now() + std::chrono::milliseconds(mConfig.stepTimeoutMs);
    if (mConfig.misbehaviour == Misbehaviour::SkipTls) {
        log("skipping TLS: service discovery request in plain text");
        mState = State::AwaitDiscovery;
        sendDiscoveryRequest();
    } else if (mConfig.misbehaviour == Misbehaviour::DiscoveryFlood ||
               mConfig.misbehaviour == Misbehaviour::DiscoveryFloodUnread) {
        log("skipping TLS: flooding with service discovery requests in plain text" +
            std::string(floodReads() ? "" : ", reading nothing"));
        mResult.end = SessionEnd::HeadUnitClosed;
        mResult.endDetail = "after a discovery flood";
        mState = State::Flooding;
    } else {
        mState = State::Handshaking;
    }
}

bool TestPhone::skipsTls() const {
    return mConfig.misbehaviour == Misbehaviour::SkipTls ||
           mConfig.misbehaviour == Misbehaviour::DiscoveryFlood ||
           mConfig.misbehaviour == Misbehaviour::DiscoveryFloodUnread;
}

void TestPhone::handleTls(const std::string& body) {
    if (skipsTls()) {
        log("ignoring " + std::to_string(body.size()) + " bytes of TLS from the head unit");
        return;
    }
    if (mState != State::Handshaking) {
        protocolError("ENCAPSULATED_SSL after the handshake");
        return;
    }
    std::string out;
    const PhoneTls::Step step = mTls.handshake(body, &out);
    if (!out.empty()) {
        log("TLS: " + std::to_string(body.size()) + " bytes in, " + std::to_string(out.size()) +
            " bytes out");
        if (!sendFrames(0, typedMessage(kEncapsulatedSsl, out), false, false)) return;
    } else {
        log("TLS: " + std::to_string(body.size()) + " bytes in");
    }
    mStateDeadline = Clock::now() + std::chrono::milliseconds(mConfig.stepTimeoutMs);
    if (step == PhoneTls::Step::Done) {
        mResult.tlsDone = true;
        mResult.tlsVersion = mTls.versionName();
        mResult.tlsCipher = mTls.cipherName();
        mResult.headUnitOrganisation = mTls.peerOrganisation();
        log("TLS handshake done: " + mResult.tlsVersion + ", " + mResult.tlsCipher +
            (mConfig.verifyHeadUnit ? ", head unit certificate verified (organisation \"" +
                                          mResult.headUnitOrganisation + "\")"
                                    : ""));
        mState = State::AwaitAuthComplete;
    } else if (step == PhoneTls::Step::Failed) {
        log("TLS handshake failed on the phone: " + mTls.lastError());
        mState = State::AwaitAuthComplete;
    }
}

void TestPhone::handleAuthComplete(const std::string& body) {
    // Handshaking is accepted too, because the head unit may refuse the phone's certificate before
    // the phone's side of the handshake is finished. Status 0 in that state is caught by the
    // handshakeDone() check below.
    if (mState != State::AwaitAuthComplete && mState != State::Handshaking) {
        protocolError("AUTH_COMPLETE in the wrong state");
        return;
    }
    vesk::AuthResponse auth;
    if (!auth.ParseFromString(body)) {
        protocolError("AUTH_COMPLETE does not parse");
        return;
    }
    mResult.authStatus = auth.status();
    if (auth.status() != 0) {
        log("authentication refused by the head unit: status " + std::to_string(auth.status()));
        // The head unit is left to close the connection. The outcome is fixed from here on,
        // whether it does so in time or not.
        awaitClose(SessionEnd::AuthenticationFailed, "status " + std::to_string(auth.status()));
        return;
    }
    if (!mTls.handshakeDone()) {
        protocolError("AUTH_COMPLETE status 0 before the phone's handshake finished");
        return;
    }
    log("authenticated (AUTH_COMPLETE status 0)");
    mState = State::AwaitDiscovery;
    mStateDeadline = Clock::now() + std::chrono::milliseconds(mConfig.stepTimeoutMs);
    sendDiscoveryRequest();
}

void TestPhone::sendDiscoveryRequest() {
    vesk::ServiceDiscoveryRequest request;
    request.set_device_name(mConfig.deviceName);
    request.mutable_phone_info()->set_phone_string_1("testphone");
    log("service discovery request sent (device \"" + mConfig.deviceName + "\")");
    // The same request serves both paths: encrypted after authentication, in plain text in a
    // SkipTls run, where no TLS was set up.
    sendMessage(0, kDiscoveryRequest, request);
}

void TestPhone::floodStep() {
    constexpr int kBatch = 16;  // Requests a write.
    vesk::ServiceDiscoveryRequest request;
    request.set_device_name(mConfig.deviceName);
    WireFrame frame;
    frame.flags = kFragUnfragmented;
    frame.payload = typedMessage(kDiscoveryRequest, request);
    std::string one;
    encodeFrame(frame, &one);
    std::string batch;
    const int n = std::min(kBatch, mConfig.floodMessages - mResult.floodSent);
    for (int i = 0; i < n; ++i) batch += one;
    std::string error;
    if (n > 0 && !mSocket.writeAll(batch, mConfig.stepTimeoutMs, &error)) {
        // The head unit has closed (or reset) its side.
        mResult.headUnitClosed = true;
        log("head unit closed the connection during the flood (" + error + ") after " +
            std::to_string(mResult.floodSent) + " requests");
        endSession(SessionEnd::HeadUnitClosed, mResult.endDetail);
        return;
    }
    mResult.floodSent += n;
    if (mResult.floodSent < mConfig.floodMessages) return;
    log("flood of " + std::to_string(mResult.floodSent) +
        " requests written; waiting for the head unit to hang up");
    mState = floodReads() ? State::AwaitClose : State::NotReading;
    mStateDeadline = mStart + std::chrono::milliseconds(mConfig.sessionTimeoutMs);
}

void TestPhone::handleDiscoveryResponse(const std::string& body) {
    if (skipsTls()) {
        protocolError("head unit answered service discovery without TLS");
        return;
    }
    if (mState != State::AwaitDiscovery) {
        protocolError("SERVICE_DISCOVERY_RESPONSE in the wrong state");
        return;
    }
    vesk::ServiceDiscoveryResponse response;
    if (!response.ParseFromString(body)) {
        protocolError("SERVICE_DISCOVERY_RESPONSE does not parse");
        return;
    }
    mResult.discoveryAnswered = true;
    mResult.headUnitName = response.hu_name();
    mResult.discoveryCarId = response.car_id();
    if (response.has_driver_position()) {
        mResult.discoveryDriverPosition = response.driver_position();
    }
    const vesk::PingConfiguration& ping = response.connection_configuration().ping_configuration();
    mResult.discoveryPingIntervalMs = ping.interval_ms();
    mResult.discoveryPingTimeoutMs = ping.timeout_ms();
    log("service discovery: " + std::to_string(response.services_size()) +
        " services from head unit \"" + response.hu_name() + "\" (" +
        response.hu_manufacturer() + " " + response.hu_model() + ")");
    mState = State::OpeningChannels;
    mStateDeadline = Clock::now() + std::chrono::milliseconds(mConfig.stepTimeoutMs);
    uint8_t next = 1;
    for (const vesk::Service& service : response.services()) {
        if (next == 0) break;  // More than 255 services: no channel left.
        PhoneChannel open;
        open.id = next++;
        open.serviceId = service.id();
        open.kind = serviceKindOf(service);
        open.service = service;
        mChannelIndex[open.id] = static_cast<int>(mResult.channels.size());
        mResult.channels.push_back(open);
        vesk::ChannelOpenRequest request;
        request.set_priority(0);
        request.set_service_id(service.id());
        log("opening channel " + std::to_string(open.id) + " for service " +
            std::to_string(service.id()) + " (" + serviceLabel(service) + ")");
        if (!sendFrames(open.id, typedMessage(kChannelOpenRequest, request), true, true)) return;
    }
    if (mResult.channels.empty()) sessionReady();
}

void TestPhone::handleOpenResponse(uint8_t channelId, const std::string& body) {
    const int index = mChannelIndex[channelId];
    // A negative index means that the channel was never requested; answered means that this is a
    // second response. Both are refused before the body is parsed.
    if (index < 0 || mResult.channels[static_cast<size_t>(index)].answered) {
        protocolError("CHANNEL_OPEN_RESPONSE on channel " + std::to_string(channelId) +
                      " without a request");
        return;
    }
    vesk::ChannelOpenResponse response;
    if (!response.ParseFromString(body)) {
        protocolError("CHANNEL_OPEN_RESPONSE does not parse");
        return;
    }
    PhoneChannel& open = mResult.channels[static_cast<size_t>(index)];
    open.answered = true;
    open.openStatus = response.status();
    log("channel " + std::to_string(channelId) + " (" + serviceLabel(open.service) +
        ", service " + std::to_string(open.serviceId) + "): " +
        (open.openStatus == 0 ? "open" : "refused with " + std::to_string(open.openStatus)));
    if (open.openStatus == 0) {
        // The handler starts as soon as its own channel is open, possibly while others are still
        // waiting, so its first messages can go out before sessionReady().
        auto it = mHandlers.find(open.kind);
        if (it != mHandlers.end()) it->second->onChannelOpened(*this, open);
    }
    // Every answer renews the timeout, so it limits the gap between answers and not the opening
    // phase as a whole.
    mStateDeadline = Clock::now() + std::chrono::milliseconds(mConfig.stepTimeoutMs);
    const bool all = std::all_of(mResult.channels.begin(), mResult.channels.end(),
                                 [](const PhoneChannel& c) { return c.answered; });
    // Refused channels count as answered, so a refusal does not hold up the session. The state is
    // tested because a handler's failed send may have ended the session, or a bye-bye may have
    // moved it to AwaitClose, and neither may go back to Running.
    if (all && mState == State::OpeningChannels) sessionReady();
}

void TestPhone::sessionReady() {
    mReady = true;
    mState = State::Running;
    log("session running: " + std::to_string(mResult.channelsOpened()) + " of " +
        std::to_string(mResult.channels.size()) + " channels open");
    if (mConfig.onSessionReady) mConfig.onSessionReady();
    // The battery level doubles as a sequence number: 3 notifications carry the levels 1, 2 and 3.
    // A failed send ends the session and with it this loop.
    for (int i = 1; i <= mConfig.batteryNotifications && mState != State::Ended; ++i) {
        vesk::BatteryStatusNotification battery;
        battery.set_battery_level(static_cast<uint32_t>(i));
        battery.set_time_remaining(60);
        battery.set_critical(false);
        if (sendMessage(0, kBatteryStatus, battery)) ++mResult.batterySent;
    }
    if (mConfig.batteryNotifications > 0) {
        log("sent " + std::to_string(mResult.batterySent) + " numbered battery notifications");
    }
    // Starts only the first ping; sendPing() schedules each following one.
    if (mConfig.pingCount > 0 && mState != State::Ended) sendPing();
}

void TestPhone::sendPing() {
    // Checked here because a timer may call this long after it was set, when the session is no
    // longer Running.
    if (mState != State::Running || mResult.pingsSent >= mConfig.pingCount) return;
    const uint32_t sequence = ++mPingSequence;
    vesk::PingRequest ping;
    ping.set_timestamp(nowMs());
    ping.set_report_ping(true);
    std::string data;
    appendU32(&data, sequence);
    // The data starts with the sequence number, which identifies the answer, followed by a pattern
    // that depends on it. For sequence 1 the filler bytes are 1, 32, 63 and so on, so an echo of
    // another ping's data is noticed.
    for (int i = 0; i < mConfig.pingPayloadBytes; ++i) data.push_back(static_cast<char>(i * 31 + sequence));
    ping.set_data(data);
    // Entered before the send so that the measured round trip includes the write. maybeFinish()
    // waits until this map is empty.
    mPingsInFlight[sequence] = PingInFlight{Clock::now(), data};
    ++mResult.pingsSent;
    if (!sendMessage(0, kPingRequest, ping)) return;
    // The next ping is timed from this send and does not wait for the answer. With an interval of
    // 200 ms and a round trip of 500 ms, three pings are in flight just before the first answer.
    if (mResult.pingsSent < mConfig.pingCount) after(mConfig.pingIntervalMs, [this] { sendPing(); });
}

void TestPhone::handlePingRequest(const std::string& body) {
    vesk::PingRequest request;
    if (!request.ParseFromString(body)) {
        protocolError("PING_REQUEST does not parse");
        return;
    }
    // The request is parsed first, so a malformed one is a protocol error in this run too; a valid
    // one is only counted and logged.
    if (mConfig.misbehaviour == Misbehaviour::NoPingAnswers) {
        ++mResult.headUnitPingsIgnored;
        log("head unit ping " + std::to_string(request.timestamp()) + " left unanswered");
        return;
    }
    vesk::PingResponse response;
    response.set_timestamp(request.timestamp());
    // The response carries data only if the request did, so an absent field stays absent instead
    // of turning into an empty one.
    if (request.has_data()) response.set_data(request.data());
    if (sendMessage(0, kPingResponse, response)) {
        ++mResult.headUnitPingsAnswered;
        log("head unit ping " + std::to_string(request.timestamp()) + " answered");
    }
}

void TestPhone::handlePingResponse(const std::string& body) {
    vesk::PingResponse response;
    if (!response.ParseFromString(body)) {
        protocolError("PING_RESPONSE does not parse");
        return;
    }
    if (!response.has_data() || response.data().size() < 4) {
        protocolError("PING_RESPONSE without the request's data");
        return;
    }
    // Answers are matched by the sequence number at the start of the echoed data, not by
    // timestamp, so they may arrive in any order.
    const uint32_t sequence = readU32(response.data(), 0);
    auto it = mPingsInFlight.find(sequence);
    // This also catches a second answer to the same ping, because the first one removed the entry.
    if (it == mPingsInFlight.end()) {
        protocolError("PING_RESPONSE for ping " + std::to_string(sequence) + ", not in flight");
        return;
    }
    // The whole payload has to come back unchanged; a matching sequence number with shortened or
    // altered data is a protocol error.
    if (response.data() != it->second.data) {
        protocolError("PING_RESPONSE " + std::to_string(sequence) + " echoes other data (" +
                      std::to_string(response.data().size()) + " of " +
                      std::to_string(it->second.data.size()) + " bytes)");
        return;
    }
    // Worked out before the erase below, which invalidates the iterator.
    const double rtt =
        std::chrono::duration<double, std::milli>(Clock::now() - it->second.sent).count();
    mPingsInFlight.erase(it);
    mResult.pingRoundTripsMs.push_back(rtt);
    log("ping " + std::to_string(sequence) + " answered: round trip " + ms(rtt));
}

// ---------------------------------------------------------------------------------------------
// Closing steps.

bool TestPhone::allHandlersDone() const {
    // With no handlers registered the answer is true, so they do not hold up the finish.
    for (const auto& entry : mHandlers) {
        if (!entry.second->isDone()) return false;
    }
    return true;
}

void TestPhone::maybeFinish() {
    // Called on every turn of the loop, so each condition here can simply return and is tried
    // again within about 50 ms. mFinishing keeps finish() from running twice.
    if (mState != State::Running || !mReady || mFinishing) return;
    if (mResult.pingsSent < mConfig.pingCount || !mPingsInFlight.empty()) return;
    // A NoPingAnswers run never raises headUnitPingsAnswered, so waiting for the count there would
    // hold the session until its deadline.
    if (mConfig.misbehaviour != Misbehaviour::NoPingAnswers &&
        mResult.headUnitPingsAnswered < mConfig.waitForHeadUnitPings) {
        return;
    }
    if (!allHandlersDone()) return;
    finish();
}

void TestPhone::finish() {
    mFinishing = true;
    switch (mConfig.misbehaviour) {
        case Misbehaviour::GarbageFrames:
        case Misbehaviour::LyingFragments:
        case Misbehaviour::StopReading:
        case Misbehaviour::DisconnectMidFrame:
        case Misbehaviour::NoPingAnswers:
            misbehave();
            return;
        default:
            break;
    }
    if (mConfig.dropTcp) {
        endSession(SessionEnd::PhoneDisconnected, "dropped the TCP connection");
    } else if (mConfig.sendByeBye) {
        vesk::ByeByeRequest request;
        request.set_reason(vesk::USER_SELECTION);
        log("bye-bye sent (user selection)");
        if (!sendMessage(0, kByeByeRequest, request)) return;
        mState = State::ByeByeSent;
        mStateDeadline = Clock::now() + std::chrono::milliseconds(mConfig.stepTimeoutMs);
    } else {
        log("waiting for the head unit to end the session");
        awaitClose(SessionEnd::HeadUnitClosed, "head unit ended the session");
        mStateDeadline = mStart + std::chrono::milliseconds(mConfig.sessionTimeoutMs);
    }
}

void TestPhone::misbehave() {
    switch (mConfig.misbehaviour) {
        case Misbehaviour::GarbageFrames: {
            WireFrame frame;
            frame.channel = 0;
            frame.flags = kFragUnfragmented | kFlagEncrypted;
            frame.payload = pseudoRandomBytes(48, 7);
            log("sending garbage: an encrypted frame of 48 random bytes, then 256 random bytes");
            // The first frame is well formed, but its payload is not valid ciphertext, so it tests
            // decryption. The 256 bytes after it have no frame around them and test the frame
            // parser.
            if (!writeFrame(frame) || !sendWire(pseudoRandomBytes(256, 11))) return;
            awaitClose(SessionEnd::HeadUnitClosed, "after garbage frames");
            return;
        }
        case Misbehaviour::LyingFragments: {
            vesk::PingRequest ping;
            ping.set_timestamp(nowMs());
            ping.set_data(std::string(20000, 'x'));
            const std::string message = typedMessage(kPingRequest, ping);
            std::vector<Fragment> fragments = splitMessage(message);
            // With lyingTotal 0 the announced size is 100 more than the first fragment holds. If
            // that fragment held 16000 bytes, the total would say 16100 while the message has over
            // 20000, so the fragments that follow overshoot it.
            const uint32_t lie = mConfig.lyingTotal != 0
                                     ? mConfig.lyingTotal
                                     : static_cast<uint32_t>(fragments[0].bytes.size() + 100);
            fragments[0].totalLength = lie;
            mResult.lyingMessageBytes = static_cast<uint32_t>(message.size());
            log("sending a " + std::to_string(message.size()) + "-byte message in " +
                std::to_string(fragments.size()) + " fragments whose first announces " +
                std::to_string(lie) + " bytes");
            // Framed here and not through sendFrames(), which would split the message again and
            // put the true total back.
            for (const Fragment& fragment : fragments) {
                WireFrame frame;
                frame.channel = 0;
                frame.flags = static_cast<uint8_t>(fragment.kind | kFlagEncrypted);
                frame.totalLength = fragment.totalLength;
                if (!mTls.encrypt(fragment.bytes, &frame.payload)) {
                    protocolError("phone TLS: " + mTls.lastError());
                    return;
                }
                if (!writeFrame(frame)) return;
            }
            awaitClose(SessionEnd::HeadUnitClosed, "after lying fragments");
            return;
        }
        case Misbehaviour::StopReading:
            log("no longer reading; waiting for the head unit to hang up");
            // awaitClose() would go on reading, so outcome and state are set by hand. loop()
            // passes this detail on when the close is seen.
            mResult.end = SessionEnd::HeadUnitClosed;
            mResult.endDetail = "after the phone stopped reading";
            mState = State::NotReading;
            return;
        case Misbehaviour::DisconnectMidFrame: {
            vesk::BatteryStatusNotification battery;
            battery.set_battery_level(9999);
            WireFrame frame;
            frame.channel = 0;
            frame.flags = kFragUnfragmented | kFlagEncrypted;
            if (!mTls.encrypt(typedMessage(kBatteryStatus, battery), &frame.payload)) {
                protocolError("phone TLS: " + mTls.lastError());
                return;
            }
            std::string wire;
            encodeFrame(frame, &wire);
            // Ends the write inside the payload: with 60 encrypted bytes the cut is at 4 + 30 =
            // 34, fewer than the payload alone. The head unit is left waiting for the rest of the
            // frame.
            const size_t cut = 4 + frame.payload.size() / 2;
            log("writing " + std::to_string(cut) + " of a " + std::to_string(wire.size()) +
                "-byte frame, then disconnecting");
            if (!sendWire(wire.substr(0, cut))) return;
            // The phone closes by its own choice, so the outcome is PhoneDisconnected and there is
            // no wait for the head unit.
            endSession(SessionEnd::PhoneDisconnected, "disconnected inside a frame");
            return;
        }
        case Misbehaviour::NoPingAnswers:
            log("not answering pings; waiting for the head unit to give up");
            awaitClose(SessionEnd::HeadUnitClosed, "after the phone stopped answering pings");
            // Pings have gone unanswered since the session began; what remains is to wait. How
            // soon the head unit gives up depends on its own ping timeout, so the limit is the
            // session deadline and not the step timeout.
            mStateDeadline = mStart + std::chrono::milliseconds(mConfig.sessionTimeoutMs);
            return;
        default:
            return;
    }
}

}  // namespace testphone
