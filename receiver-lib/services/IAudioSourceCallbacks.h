#pragma once

// What the microphone source calls on the host side, on the transport's reader thread.
class IAudioSourceCallbacks {
public:
    IAudioSourceCallbacks() = default;
    virtual ~IAudioSourceCallbacks() = default;

    IAudioSourceCallbacks(const IAudioSourceCallbacks&) = delete;
    IAudioSourceCallbacks& operator=(const IAudioSourceCallbacks&) = delete;

    // The phone acknowledged `count` data messages of the stream `sessionId`; both are
    // the phone's values, unchecked.
    virtual void ackCallback(int sessionId, unsigned int count) = 0;
    // Opens or closes the microphone; the session id (0 or more) on success, else a
    // negative vesk::MessageStatus value. `maxUnacked` is the phone's value, unchecked.
    virtual int microphoneRequestCallback(bool open, bool flag2, bool flag3, int maxUnacked) = 0;
};
