#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "Channel.h"
#include "Frame.h"
#include "IChannelManager.h"
#include "IoBuffer.h"
#include "Reassembly.h"

class ISslWrapper;
class MessageRouter;

// The frame layer of one connection: per-channel queues, fragmentation and
// reassembly, encryption of flagged frames, and the graceful-stop end marker.
class ChannelManager : public IChannelManager {
public:
    // Outcome of encoding one queued frame.
    enum class EncodeResult {
        kEncoded,  // `out` holds the wire bytes.
        kDropped,  // Not to be written (flagged encrypted, no TLS wrapper yet); logged.
        kFailed,   // TLS failure or oversize output; logged, `out` is not to be written.
    };

    ChannelManager();
    ~ChannelManager() override;

    ChannelManager(const ChannelManager&) = delete;
    ChannelManager& operator=(const ChannelManager&) = delete;

    bool init(MessageRouter* router) override;
    void prepareShutdown() override;
    void flushControllerChannelQueue() override;
    void shutdown() override;
    unsigned int getMaxFragmentSize(int channel) override;
    int registerChannel(uint8_t channel, int8_t priority) override;
    int unregisterChannel(uint8_t channel) override;
    int queueOutgoing(int channel, bool controlFrame, void* data, unsigned int length,
                      bool encrypted) override;
    int queueOutgoing(int channel, bool controlFrame, void* data, unsigned int length) override;
    int queueOutgoingUnencrypted(int channel, bool controlFrame, void* data,
                                 unsigned int length) override;
    int queueIncoming(const std::shared_ptr<IoBuffer>& frameBytes) override;
    bool getEncodedFrame(IoBuffer* out) override;
    int getAdditionalBytesToRead(const uint8_t* header) override;
    std::shared_ptr<IoBuffer> framesToMessage(const std::shared_ptr<Channel>& channel,
                                              bool* error) override;
    void setSslWrapper(ISslWrapper* ssl) override;
    void setChannelRefused(uint8_t channel, bool refused) override;

    // Graceful stop of the outgoing side; true when the end marker was queued
    // (channel 0 registered), false when there is nothing for the writer to drain.
    bool flushOutgoing();

    // True once a framing-error notice has been left for the writer; stays true.
    bool hasFinalFrame();
    // Encodes the framing-error notice into `out` once the manager has stopped;
    // true at most once. The writer writes it even though the link is stopping.
    bool takeFinalFrame(IoBuffer* out);

    // Registered channel, or empty.
    std::shared_ptr<Channel> getChannel(uint8_t channel);

    // Bytes held by the messages being joined on all channels.
    uint64_t reassemblyBytesHeld() const { return mReassembly.held(); }
    // Replies provoked by the peer that wait for the writer.
    uint32_t queuedReplyFrames() const { return mReplyFrames.load(); }
    uint64_t queuedReplyBytes() const { return mReplyBytes.load(); }

    // Decodes one received frame held in the valid bytes of `bytes` into `frame`;
    // decrypts an encrypted payload in place when `ssl` is given. Pure: touches
    // nothing but its arguments. 0 or STATUS_FRAMING_ERROR.
    static int decodeFrame(const std::shared_ptr<Frame>& frame,
                           const std::shared_ptr<IoBuffer>& bytes, ISslWrapper* ssl);
    // decodeFrame with the installed TLS wrapper.
    int decodeFrame(const std::shared_ptr<Frame>& frame, const std::shared_ptr<IoBuffer>& bytes);

    // Writes the wire form of `frame` into `out`, encrypting through `ssl` when the
    // frame is flagged encrypted and `ssl` is given.
    static EncodeResult encodeFrame(const Frame& frame, IoBuffer* out, ISslWrapper* ssl);

    // Cuts a message into frames that share one copy of its bytes; none for 0 bytes.
    static std::vector<std::shared_ptr<Frame>> messageToFrames(uint8_t channel, bool controlFrame,
                                                               const void* data,
                                                               unsigned int length,
                                                               bool encrypted);

private:
    // Some channel holds an outgoing frame; takes mLock.
    bool anyOutgoing();
    // Picks the next channel with an outgoing frame after the last served one.
    std::shared_ptr<Channel> findNextChannelWithOutgoingLocked();
    // Fragment order and encryption rule; fills `channel` and `complete` on 0. Logs
    // nothing when `quiet`.
    int checkFragment(const std::shared_ptr<Frame>& frame, ISslWrapper* ssl,
                      std::shared_ptr<Channel>* channel, bool* complete, bool quiet = false);
    int handleChannelControl(const std::shared_ptr<Frame>& frame);
    // The Frame to decode the next received frame into: the last one again when
    // nothing kept it, so an unfragmented message costs no Frame allocation.
    std::shared_ptr<Frame> takeIncomingFrame();
    // Decrypts `frame`'s payload into `out` (which may be the payload itself) and sets its
    // length to the plaintext's. 0 or STATUS_FRAMING_ERROR (logged).
    static int decryptPayload(Frame* frame, ISslWrapper* ssl, uint8_t* out);
    // queueIncoming's work on a frame from takeIncomingFrame.
    int receiveFrame(const std::shared_ptr<Frame>& frame, const std::shared_ptr<IoBuffer>& frameBytes);
    void sendFramingError();
    // The reply budget is spent: stops the link and reports STATUS_FLOOD_ERROR, once.
    void floodError(size_t frames, uint64_t bytes);
    // Joins one fragment (not FRAG_UNFRAGMENTED) into the channel's message, decrypting it
    // through `ssl` (plain when empty), and routes the message when `complete`. The
    // status of taking the frame; a framing error has been handled (Reassembly.cpp
    // tells how reassembly works).
    int joinFragment(const std::shared_ptr<Channel>& channel, const std::shared_ptr<Frame>& frame,
                     ISslWrapper* ssl, bool complete);

    // Calls into the router, each a no-op without one.
    int routeMessage(uint8_t channel, const std::shared_ptr<IoBuffer>& message);
    int routeChannelControlMsg(const std::shared_ptr<Frame>& frame);
    void reportUnrecoverableError(int status);

    static uint8_t sEndMarker;  // Its address marks the end-marker frame.

    ReassemblyBudget mReassembly;               // What the channels' messages being joined
                                                // hold; outlives the channels.
    std::shared_ptr<Channel> mChannels[256];    // Guarded by mLock; empty = not registered.
    std::atomic<MessageRouter*> mRouter{nullptr};  // Unowned; set by init, cleared by shutdown.
    std::atomic<bool> mRunning{false};          // Written under mLock; frames flow only while set.
    std::mutex mLock;                           // Guards the table, last served channel, final frame.
    std::condition_variable mWriterWake;        // The writer waits here for outgoing frames.
    std::atomic<ISslWrapper*> mSsl{nullptr};    // Unowned (the controller owns it); empty before auth.
    std::atomic<bool> mStopping{false};         // Written under mLock; new outgoing messages dropped.
    int mLastServedChannel = 0;                 // Guarded by mLock; channel of the last handed-out frame.
    std::shared_ptr<Frame> mFinalFrame;         // Guarded by mLock; framing-error notice for the writer.
    bool mFinalFrameQueued = false;             // Guarded by mLock; a notice was left (sticky).
    std::shared_ptr<Frame> mIncomingFrame;      // Owned; reader thread only. Last received frame,
                                                // kept for reuse when nothing else holds it.
    std::atomic<uint32_t> mReplyFrames{0};      // Queued reply frames (Frame::reply).
    std::atomic<uint64_t> mReplyBytes{0};       // Their payload bytes.
    std::atomic<bool> mFlooded{false};          // floodError ran; sticky until init.
};
