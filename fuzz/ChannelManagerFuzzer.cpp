// The channel manager's incoming path with reassembly, fed like the reader thread feeds it.
//
// Input: a mode byte, a channel byte, then a byte stream cut into frames by their headers
// (4 bytes, then getAdditionalBytesToRead more). A header that asks for no more bytes is
// a command instead (the reader never hands such a frame on): install the TLS stand-in,
// queue an outgoing message, start the graceful stop, or stop the manager.
//
// With the router stand-in every result is checked against a model of the frame rules
// (fragment order, encryption rule, bounded reassembly, the framing-error notice, the
// round-robin writer and the re-encoded bytes). With the real router the frames reach
// sink endpoints through real channel opens, and the invariants of what arrives are
// checked.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ChannelManager.h"
#include "Frame.h"
#include "FuzzSupport.h"
#include "FuzzTlsWrapper.h"
#include "IoBuffer.h"
#include "MessageRouter.h"
#include "ProtocolEndpointBase.h"
#include "protos.pb.h"

namespace {

// The status after which feeding stops: the model clears `running` when it predicts a framing
// error, and the real-router loop breaks on it.
constexpr int kFramingError = -251;
// The kind is two bits, 1 for "first" and 2 for "last"; a continuation has neither and an
// unfragmented frame has both.
constexpr uint8_t kFragContinuation = 0;
constexpr uint8_t kFragFirst = 1;
constexpr uint8_t kFragLast = 2;
constexpr uint8_t kFragUnfragmented = 3;
constexpr size_t kMaxCommands = 64;  // Outgoing messages queued per input at most.

// The bits combine freely: mode 5 installs TLS at the start and drains at the end. kRealRouter
// chooses which of the two run functions gets the input.
enum ModeBits : uint8_t {
    kTlsAtStart = 1,     // The TLS stand-in is installed before the first frame.
    kRealRouter = 2,     // MessageRouter with sink endpoints instead of the stand-in.
    kDrain = 4,          // At the end: graceful stop and the writer's frames checked.
    kRefuseDecrypt = 8,  // The stand-in refuses ciphertext.
    kFailEncrypt = 16,   // The stand-in fails to encrypt.
};

// What a routed message or control frame asks the receiving side to answer: its first
// byte after the 2-byte type picks it.
int resultFor(const uint8_t* bytes, size_t length, size_t at) {
    // `at` is the offset of the deciding byte, 2 behind a message type or 0 for raw messages.
    // Shorter input has no such byte and is answered with success.
    if (length <= at) return 0;
    switch (bytes[at]) {
        case 0xFB:
            return kFramingError;
        case 0xFD:
            return vesk::STATUS_UNEXPECTED_MESSAGE;
        case 0xF9:
            return vesk::STATUS_INTERNAL_ERROR;
        case 0xFC:
            return vesk::STATUS_INVALID_CHANNEL;
        default:
            return 0;
    }
}

// ------------------------------------------------------------------------------------
// Router stand-in: compares each call with what the model expects.

struct ExpectedCall {
    bool expected = false;
    bool control = false;
    uint8_t channel = 0;
    std::string bytes;
    const IoBuffer* buffer = nullptr;  // An unfragmented message's received buffer, when kept.
};

// Holds one prediction at a time. feedModelled() sets it before handing over the frame, the
// matching callback consumes it, and pending() afterwards reveals a call that never came.
class CheckingRouter : public MessageRouter {
public:
    int routeMessage(uint8_t channel, const std::shared_ptr<IoBuffer>& message) override {
        fuzz::check(mExpected.expected && !mExpected.control, "unexpected routeMessage");
        fuzz::check(message != nullptr, "routed an empty message");
        fuzz::check(message->start <= message->end && message->end <= message->capacity,
                    "message window outside its buffer");
        fuzz::check(channel == mExpected.channel, "message on the wrong channel");
        fuzz::check(fuzz::bytesOf(*message) == mExpected.bytes, "message bytes differ");
        // A reassembled message is built from several frames, so the model leaves the pointer null
        // and only the bytes are compared.
        if (mExpected.buffer != nullptr) {
            fuzz::check(message.get() == mExpected.buffer, "unfragmented message was copied");
        }
        // Clearing the prediction makes a second call for the same frame fail the first check.
        mExpected.expected = false;
        return resultFor(message->begin(), message->size(), 2);
    }

    int routeChannelControlMsg(const std::shared_ptr<Frame>& frame, void* payload,
                               unsigned int length) override {
        fuzz::check(mExpected.expected && mExpected.control, "unexpected control frame");
        fuzz::check(frame != nullptr && frame->channel == mExpected.channel,
                    "control frame on the wrong channel");
        // Compares pointers, not only contents: the payload handed over must be the one the frame
        // itself points to.
        fuzz::check(payload == frame->payload && length == frame->length,
                    "control payload is not the frame's");
        fuzz::check(std::string(static_cast<const char*>(payload), length) == mExpected.bytes,
                    "control bytes differ");
        mExpected.expected = false;
        return resultFor(static_cast<const uint8_t*>(payload), length, 2);
    }

    void unrecoverableError(vesk::MessageStatus status) override {
        fuzz::check(status == kFramingError, "unrecoverable error other than -251");
        // Counted rather than refused, because the model keeps its own count and the two are
        // compared after each fed frame.
        ++mErrors;
    }

    void expect(const ExpectedCall& call) { mExpected = call; }
    bool pending() const { return mExpected.expected; }
    int errors() const { return mErrors; }

private:
    ExpectedCall mExpected;  // The next call the model predicts.
    int mErrors = 0;         // unrecoverableError calls.
};

// ------------------------------------------------------------------------------------
// Model of the channel manager.

struct ModelFrame {
    uint8_t channel = 0;
    uint8_t flags = 0;
    // For outgoing frames this is set on the first fragment only; the other kinds carry 0.
    uint32_t total = 0;
    std::string bytes;    // Plaintext payload.
    bool marker = false;  // End marker of the graceful stop.
};

struct Model {
    bool running = true;
    bool stopping = false;
    bool ssl = false;
    bool noticeQueued = false;
    int errors = 0;  // Expected unrecoverableError calls.
    std::array<bool, 256> registered{};
    std::map<int, std::vector<ModelFrame>> incoming;  // By channel; made on first use.
    std::map<int, std::deque<ModelFrame>> outgoing;   // By channel; made on first use.
    // The search starts one past this value, so 255 makes channel 0 the first candidate.
    int lastServed = 255;

    // Mirrors what a reported framing error does to the manager. The notice needs channel 0 and is
    // not queued once a graceful stop has begun, but the error is counted in either case.
    void framingError() {
        running = false;
        if (!stopping && registered[0] && !noticeQueued) noticeQueued = true;
        ++errors;
    }
};

uint8_t kindOf(uint8_t flags) {
    return flags & 0x03;
}

// Bytes for outgoing messages (made once: a per-byte loop is slow under coverage tracing).
const std::string& pattern() {
    static const std::string bytes = [] {
        std::string s(64 * 1024, '\0');
        // i * 7 alone repeats every 256 bytes. The i / 251 term breaks that: byte 0 is 0 and byte
        // 256 is 1, so a fragment taken from the wrong offset shows up as a mismatch.
        for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 7 + i / 251);
        return s;
    }();
    return bytes;
}

// Recognises an unfragmented, non-control payload of exactly the bytes 00 FF or 0F FF. In the
// drain, such a frame is not dropped for lack of TLS even though it is flagged encrypted.
bool isBareErrorReply(const ModelFrame& f) {
    return kindOf(f.flags) == kFragUnfragmented && (f.flags & FRAME_FLAG_CONTROL) == 0 &&
           f.bytes.size() == 2 && static_cast<uint8_t>(f.bytes[1]) == 0xFF &&
           (f.bytes[0] == 0x00 || f.bytes[0] == 0x0F);
}

// Feeds one frame to the manager and checks the outcome against the model.
void feedModelled(ChannelManager* manager, CheckingRouter* router, Model* model,
                  fuzz::FuzzTlsWrapper* modelTls, const uint8_t* bytes, size_t size) {
    std::shared_ptr<IoBuffer> received = fuzz::bufferOf(bytes, size);

    // The model decodes its own copy through its own copy of the pipeline.
    std::shared_ptr<IoBuffer> copy = fuzz::bufferOf(bytes, size);
    auto frame = std::make_shared<Frame>();
    int expected = 0;
    bool error = false;  // sendFramingError expected.
    ExpectedCall call;
    if (ChannelManager::decodeFrame(frame, copy, model->ssl ? modelTls : nullptr) != 0) {
        expected = kFramingError;
        error = true;
    } else {
        const uint8_t ch = frame->channel;
        const uint8_t kind = kindOf(frame->flags);
        const bool encrypted = (frame->flags & FRAME_FLAG_ENCRYPTED) != 0;
        const std::string payload(reinterpret_cast<const char*>(frame->payload), frame->length);
        std::vector<ModelFrame>& queue = model->incoming[ch];
        // Without plaintext, a first or last fragment in its place is joined like any other;
        // every other encrypted frame is consumed.
        const bool joinsEmpty =
            (frame->flags & FRAME_FLAG_CONTROL) == 0 && model->registered[ch] &&
            (kind == kFragFirst ? queue.empty() : kind == kFragLast && !queue.empty());
        if (model->ssl && encrypted && frame->length == 0 && !joinsEmpty) {
            expected = 0;
        } else if ((frame->flags & FRAME_FLAG_CONTROL) != 0) {
            if (model->ssl && !encrypted) {
                expected = kFramingError;
                error = true;
            } else if (kind != kFragUnfragmented) {
                expected = kFramingError;
            } else {
                call.expected = true;
                call.control = true;
                call.channel = ch;
                call.bytes = payload;
                expected = resultFor(frame->payload, frame->length, 2);
                error = expected == kFramingError;
            }
        } else {
            bool acceptable;
            if (!queue.empty()) {
                const uint8_t last = kindOf(queue.back().flags);
                acceptable = (last == kFragFirst || last == kFragContinuation) &&
                             (kind == kFragContinuation || kind == kFragLast);
            } else {
                acceptable = kind == kFragFirst || kind == kFragUnfragmented;
            }
            const bool allowed = encrypted ? model->ssl : (ch == 0 && !model->ssl);
            if (!model->registered[ch] || !acceptable || !allowed) {
                expected = kFramingError;
                error = true;
            } else {
                ModelFrame f;
                f.channel = ch;
                f.flags = frame->flags;
                f.total = frame->totalLength;
                f.bytes = payload;
                bool complete = kind == kFragUnfragmented || kind == kFragLast;
                if (kind != kFragUnfragmented) {
                    uint64_t received = payload.size();
                    for (const ModelFrame& q : queue) received += q.bytes.size();
                    const uint32_t total = kind == kFragFirst ? f.total : queue.front().total;
                    if (received > total || (complete && received != total)) {
                        expected = kFramingError;
                        error = true;
                        complete = false;
                        queue.clear();
                    } else {
                        queue.push_back(f);
                    }
                } else {
                    queue.push_back(f);
                }
                if (complete) {
                    call.expected = true;
                    call.channel = ch;
                    for (const ModelFrame& q : queue) call.bytes += q.bytes;
                    // Kept in the received buffer unless its payload fills less than half of
                    // a buffer over 4096 bytes (padded records): then it is compacted.
                    if (kind == kFragUnfragmented &&
                        (received->capacity <= 4096 || payload.size() >= received->capacity / 2)) {
                        call.buffer = received.get();
                    }
                    queue.clear();
                    expected = resultFor(reinterpret_cast<const uint8_t*>(call.bytes.data()),
                                         call.bytes.size(), 2);
                }
            }
        }
    }

    router->expect(call);
    const int status = manager->queueIncoming(received);
    fuzz::check(!router->pending(), "predicted router call did not happen");
    fuzz::check(status == expected, "queueIncoming status differs from the model");
    if (error) model->framingError();
    fuzz::check(router->errors() == model->errors, "unrecoverableError count");
}

// Appends the frames `queueOutgoing` must produce for one message.
void modelQueueOutgoing(Model* model, uint8_t channel, bool control, bool encrypted,
                        const std::string& message, int status) {
    // The checks run in a fixed order: an unregistered channel wins over missing TLS, and that is
    // reported only while no stop is in progress.
    if (!model->registered[channel]) {
        fuzz::check(status == vesk::STATUS_INVALID_CHANNEL, "send on unregistered channel");
        return;
    }
    if (!model->stopping && encrypted && !model->ssl) {
        // Nothing is encrypted before authentication (the bare error replies are never
        // built here: every message is longer or empty).
        fuzz::check(status == vesk::STATUS_AUTHENTICATION_FAILURE, "encrypted send refused");
        return;
    }
    fuzz::check(status == 0, "queueOutgoing status");
    // Messages sent after the graceful stop and empty ones are accepted with status 0, yet produce
    // no frames.
    if (model->stopping || message.empty()) return;
    const size_t max = FRAME_MAX_FRAGMENT_SIZE;
    // With a limit of M, a message of 2M + 1 bytes gives a first fragment at 0, a continuation at
    // M with M + 1 bytes remaining, and a last one of 1 byte at 2M. Exactly M bytes stay
    // unfragmented.
    for (size_t offset = 0; offset < message.size(); offset += max) {
        const size_t remaining = message.size() - offset;
        ModelFrame f;
        f.channel = channel;
        uint8_t kind;
        if (offset == 0) {
            kind = remaining <= max ? kFragUnfragmented : kFragFirst;
        } else {
            kind = remaining > max ? kFragContinuation : kFragLast;
        }
        f.flags = static_cast<uint8_t>(kind | (control ? FRAME_FLAG_CONTROL : 0) |
                                       (encrypted ? FRAME_FLAG_ENCRYPTED : 0));
        f.total = kind == kFragFirst ? static_cast<uint32_t>(message.size()) : 0;
        f.bytes = message.substr(offset, std::min(remaining, max));
        model->outgoing[channel].push_back(f);
    }
}

// The writer's side: graceful stop, then every frame queued before it in round-robin order
// (the end marker goes behind them again while any channel holds frames), each decoded again
// (through the phone's pipeline when encrypted).
void drainModelled(ChannelManager* manager, Model* model, bool failEncrypt) {
    const bool marker = manager->flushOutgoing();
    fuzz::check(marker == model->registered[0], "end marker without channel 0");
    // Has to be read before `stopping` is set on the next line, or the first stop would look like
    // a repeated one.
    const bool first = !model->stopping;  // A second stop queues no second marker.
    model->stopping = true;
    if (marker && first) {
        ModelFrame end;
        end.marker = true;
        model->outgoing[0].push_back(end);
    }
    // When the manager was already stopped, by a framing error or by command, the writer is not
    // asked for frames.
    if (!marker || !model->running) return;

    fuzz::FuzzTlsWrapper phone;  // Decrypts what the head unit encrypted.
    IoBuffer out;
    // The bound only keeps the loop finite. The normal end is the return below, once the marker is
    // reached with no other frame left.
    for (int handed = 0; handed < 100000; ++handed) {
        // The model's pick, skipping frames the manager must drop.
        bool expectFrame = false;
        ModelFrame next;
        for (;;) {
            int id = -1;
            for (int i = 0; i < 256; ++i) {
                // The channel after the last served one is tried first and that one itself last:
                // after 2 the order is 3, 4, up to 255, then 0, 1, 2.
                const int c = (model->lastServed + 1 + i) & 0xFF;
                auto queue = model->outgoing.find(c);
                if (model->registered[c] && queue != model->outgoing.end() &&
                    !queue->second.empty()) {
                    id = c;
                    break;
                }
            }
            fuzz::check(id >= 0, "model ran dry before the end marker");
            model->lastServed = id;
            next = model->outgoing[id].front();
            model->outgoing[id].pop_front();
            if (next.marker) {
                // Whatever any channel queued before the stop still goes out first.
                bool more = false;
                // Frames on unregistered channels do not hold the marker back, since the search
                // above would never pick them.
                for (const auto& queue : model->outgoing) {
                    if (!model->registered[queue.first]) continue;
                    for (const ModelFrame& f : queue.second) more = more || !f.marker;
                }
                if (!more) break;
                // The marker returns to the end of its queue, and this still uses up the channel's
                // turn because lastServed has already moved.
                model->outgoing[id].push_back(next);
                continue;
            }
            const bool encrypted = (next.flags & FRAME_FLAG_ENCRYPTED) != 0;
            if (encrypted && !model->ssl && !isBareErrorReply(next)) continue;  // Dropped.
            if (encrypted && model->ssl && failEncrypt) {
                // The failure uses up no getEncodedFrame() call: the manager has to report it and
                // go on to the next frame within the same call, so the model keeps picking.
                ++model->errors;  // Encoding failure reported, frame dropped.
                continue;
            }
            expectFrame = true;
            break;
        }
        // One call corresponds to the model's whole pick, including frames dropped on the way.
        // False is expected exactly when the marker ended the search.
        const bool got = manager->getEncodedFrame(&out);
        fuzz::check(got == expectFrame, "getEncodedFrame result differs from the model");
        if (!got) return;

        std::shared_ptr<IoBuffer> wire = fuzz::bufferOf(out.begin(), out.size());
        auto frame = std::make_shared<Frame>();
        const bool encrypted = (next.flags & FRAME_FLAG_ENCRYPTED) != 0 && model->ssl;
        fuzz::check(ChannelManager::decodeFrame(frame, wire, encrypted ? &phone : nullptr) == 0,
                    "writer produced an undecodable frame");
        // The flags are compared whole, so the encrypted and control bits must survive encoding
        // and decoding along with the fragment kind.
        fuzz::check(frame->channel == next.channel && frame->flags == next.flags &&
                        frame->totalLength == next.total,
                    "writer frame header differs");
        fuzz::check(
            std::string(reinterpret_cast<const char*>(frame->payload), frame->length) == next.bytes,
            "writer frame payload differs");
    }
}

void runModelled(const uint8_t mode, fuzz::ByteReader* in) {
    Model model;
    CheckingRouter router;
    ChannelManager manager;
    fuzz::FuzzTlsWrapper tls;
    // The model decodes through its own instance, so its extra decode does not disturb the wrapper
    // the manager uses. The refusal setting must match on both, or their results would differ.
    fuzz::FuzzTlsWrapper modelTls;
    tls.refuseDecryptEnqueue = modelTls.refuseDecryptEnqueue = (mode & kRefuseDecrypt) != 0;
    tls.failEncryptEnqueue = (mode & kFailEncrypt) != 0;

    manager.init(&router);
    manager.registerChannel(0, -128);
    model.registered[0] = true;
    const uint8_t channels = in->byte();
    for (int i = 0; i < 8; ++i) {
        // Bit i opens channel i + 1, so 0x05 registers channels 1 and 3. Channel 0 is registered
        // regardless, as the notice and the end marker depend on it.
        if ((channels >> i & 1) != 0) {
            manager.registerChannel(static_cast<uint8_t>(i + 1), 0);
            model.registered[i + 1] = true;
        }
    }
    if ((mode & kTlsAtStart) != 0) {
        manager.setSslWrapper(&tls);
        model.ssl = true;
    }

    size_t commands = 0;
    // A predicted framing error or the stop command clears `running` and ends the loop; fewer than
    // 4 bytes cannot form another header.
    while (model.running && in->remaining() >= 4) {
        size_t got = 0;
        const uint8_t* header = in->take(4, &got);
        const int more = manager.getAdditionalBytesToRead(header);
        if (more >= 1) {
            if (in->remaining() < static_cast<size_t>(more)) break;  // End of stream mid-frame.
            std::string frame(reinterpret_cast<const char*>(header), 4);
            const uint8_t* rest = in->take(static_cast<size_t>(more), &got);
            frame.append(reinterpret_cast<const char*>(rest), got);
            feedModelled(&manager, &router, &model, &modelTls,
                         reinterpret_cast<const uint8_t*>(frame.data()), frame.size());
            continue;
        }
        if (++commands > kMaxCommands) break;
        // The low two bits choose the command and the upper six give a size from 0 to 63. The byte
        // 0x0D means command 1 with arg 3: a message of 3003 bytes, taken from the pattern at
        // offset 3.
        const uint8_t arg = header[0] >> 2;
        switch (header[0] & 3) {
            case 0:
                manager.setSslWrapper(&tls);
                model.ssl = true;
                break;
            case 1: {
                // Gives 0 to 15 while at most channels 0 to 8 are registered, so sends on
                // unregistered channels are covered too.
                const uint8_t channel = static_cast<uint8_t>(header[1] >> 4);
                const bool control = (header[1] & FRAME_FLAG_CONTROL) != 0;
                const bool encrypted = (header[1] & FRAME_FLAG_ENCRYPTED) != 0;
                // The largest case ends at 63 + 63063 = 63126, within the 65536 pattern bytes. An
                // arg of 0 gives an empty message, for which &message[0] is still a valid address.
                std::string message = pattern().substr(arg, static_cast<size_t>(arg) * 1000 + arg);
                const int status =
                    manager.queueOutgoing(channel, control, &message[0],
                                          static_cast<unsigned int>(message.size()), encrypted);
                modelQueueOutgoing(&model, channel, control, encrypted, message, status);
                break;
            }
            case 2:
                manager.flushControllerChannelQueue();
                // A repeated stop must not add a second marker, so `stopping` is tested before it
                // is set below.
                if (model.registered[0] && !model.stopping) {
                    ModelFrame end;
                    end.marker = true;
                    model.outgoing[0].push_back(end);
                }
                model.stopping = true;
                break;
            default:
                manager.prepareShutdown();
                model.running = false;
                // A frame after the stop is a framing error.
                if (in->remaining() > 0) {
                    // An ordinary plain, unfragmented 1-byte frame on channel 0. The default
                    // ExpectedCall makes a router call for it a failure.
                    const uint8_t late[5] = {0, 3, 0, 1, 0};
                    router.expect(ExpectedCall());
                    fuzz::check(
                        manager.queueIncoming(fuzz::bufferOf(late, sizeof(late))) == kFramingError,
                        "frame accepted after prepareShutdown");
                    model.framingError();
                    fuzz::check(router.errors() == model.errors, "unrecoverableError count");
                }
                break;
        }
    }

    // Draining may add encoding failures to the model's count, so the error totals are compared
    // once more after it.
    if ((mode & kDrain) != 0) drainModelled(&manager, &model, (mode & kFailEncrypt) != 0);
    fuzz::check(router.errors() == model.errors, "unrecoverableError count after draining");

    IoBuffer notice;
    // Asked before the notice is taken out below.
    fuzz::check(manager.hasFinalFrame() == model.noticeQueued, "framing-error notice presence");
    const bool took = manager.takeFinalFrame(&notice);
    fuzz::check(took == (model.noticeQueued && !model.running), "framing-error notice");
    if (took) {
        // Channel 0, plain and unfragmented, length 2, then the type 0xFFFF. The notice has this
        // unencrypted form even when TLS is installed.
        static const uint8_t kNotice[6] = {0x00, 0x03, 0x00, 0x02, 0xFF, 0xFF};
        fuzz::check(notice.size() == 6 && memcmp(notice.begin(), kNotice, 6) == 0,
                    "framing-error notice bytes");
    }
    // The wrapper is declared after the manager and therefore destroyed before it, so the shutdown
    // has to happen while both still exist.
    manager.shutdown();
}

// ------------------------------------------------------------------------------------
// Real router with sink endpoints.

// Checks what it receives and answers as the message's first body byte asks.
class SinkEndpoint : public ProtocolEndpointBase {
public:
    SinkEndpoint(uint8_t service, IMessageRouter* router, bool raw)
        : ProtocolEndpointBase(service, router, raw) {}

    int routeMessage(uint8_t, uint16_t type, const std::shared_ptr<IoBuffer>& message) override {
        checkMessage(message);
        fuzz::check(message->size() >= 2, "typed message shorter than its type");
        // The buffer still starts with the type, so the type passed as an argument can be checked
        // against the first two bytes.
        fuzz::check(MessageRouter::extractType(message->begin()) == type, "type mismatch");
        return resultFor(message->begin(), message->size(), 2);
    }

    int handleRawMessage(uint8_t, const std::shared_ptr<IoBuffer>& message) override {
        checkMessage(message);
        // A raw message has no type in front, so its very first byte picks the answer.
        return resultFor(message->begin(), message->size(), 0);
    }

    void addDiscoveryInfo(vesk::ServiceDiscoveryResponse*) override {}

private:
    static void checkMessage(const std::shared_ptr<IoBuffer>& message) {
        fuzz::check(message != nullptr, "empty message");
        fuzz::check(message->start <= message->end && message->end <= message->capacity,
                    "message window outside its buffer");
        fuzz::touch(message->data + message->start, message->end - message->start);
    }
};

// Without a model, the checks here are those in the sinks, plus that drained frames decode again.
// Statuses other than the framing error are left unjudged.
void runRealRouter(const uint8_t mode, fuzz::ByteReader* in) {
    MessageRouter router;
    ChannelManager manager;
    fuzz::FuzzTlsWrapper tls;
    tls.refuseDecryptEnqueue = (mode & kRefuseDecrypt) != 0;
    tls.failEncryptEnqueue = (mode & kFailEncrypt) != 0;
    SinkEndpoint control(0, &router, false);
    SinkEndpoint raw(1, &router, true);
    SinkEndpoint typed(2, &router, false);

    // The manager and the router refer to each other, so both are initialised before the control
    // channel is opened and the services are registered.
    manager.init(&router);
    router.init(&manager);
    router.openControlChannel(&control);
    router.registerService(&raw);
    router.registerService(&typed);
    // Read and thrown away so that the same input layout serves both modes.
    in->byte();  // The channel byte: channels are opened through the router here.
    if ((mode & kTlsAtStart) != 0) router.setSslWrapper(&tls);

    size_t commands = 0;
    while (in->remaining() >= 4) {
        size_t got = 0;
        const uint8_t* header = in->take(4, &got);
        const int more = manager.getAdditionalBytesToRead(header);
        if (more >= 1) {
            // A frame announced longer than the remaining input is not fed at all, as if the
            // stream had ended in the middle of it.
            if (in->remaining() < static_cast<size_t>(more)) break;
            std::shared_ptr<IoBuffer> frame =
                std::make_shared<IoBuffer>(static_cast<unsigned int>(4 + more));
            memcpy(frame->data, header, 4);
            const uint8_t* rest = in->take(static_cast<size_t>(more), &got);
            memcpy(frame->data + 4, rest, got);
            // Other error answers, such as an invalid channel, do not end the stream.
            if (manager.queueIncoming(frame) == kFramingError) break;  // The reader stops.
            continue;
        }
        if (++commands > kMaxCommands) break;
        const uint8_t arg = header[0] >> 2;
        switch (header[0] & 3) {
            case 0:
                router.setSslWrapper(&tls);
                break;
            case 1: {
                // Two bytes at least, so even an arg of 0 sends something: the type 0x8080 without
                // a body.
                std::string message(static_cast<size_t>(arg) * 1000 + 2, '\x80');
                manager.queueOutgoing(header[1] >> 4, (header[1] & FRAME_FLAG_CONTROL) != 0,
                                      &message[0], static_cast<unsigned int>(message.size()),
                                      (header[1] & FRAME_FLAG_ENCRYPTED) != 0);
                break;
            }
            case 2:
                manager.flushControllerChannelQueue();
                break;
            default:
                // The loop goes on after the stop, so later frames and commands still reach a
                // stopped manager.
                manager.prepareShutdown();
                break;
        }
    }

    if ((mode & kDrain) != 0 && manager.flushOutgoing()) {
        IoBuffer out;
        for (int i = 0; i < 100000 && manager.getEncodedFrame(&out); ++i) {
            std::shared_ptr<IoBuffer> wire = fuzz::bufferOf(out.begin(), out.size());
            auto frame = std::make_shared<Frame>();
            // Decoded without a wrapper, so this covers the framing of what the writer produced
            // and not its plaintext.
            fuzz::check(ChannelManager::decodeFrame(frame, wire, nullptr) == 0,
                        "writer produced an undecodable frame");
        }
    }
    IoBuffer notice;
    manager.takeFinalFrame(&notice);
    // Both shutdowns run while the endpoints and the wrapper exist; being declared later, those
    // are destroyed before the router and the manager.
    router.shutdown();
    manager.shutdown();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silenceLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Larger inputs are skipped to bound the time of a run; exactly 1 MiB still passes. Returning
    // -1 tells libFuzzer not to add the input to its corpus.
    if (size > (1u << 20)) return -1;
    fuzz::ByteReader in(data, size);
    const uint8_t mode = in.byte();
    if ((mode & kRealRouter) != 0) {
        runRealRouter(mode, &in);
    } else {
        runModelled(mode, &in);
    }
    return 0;
}
