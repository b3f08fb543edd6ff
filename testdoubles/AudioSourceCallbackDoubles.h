#pragma once

#include <string>
#include <vector>

#include "IAudioSourceCallbacks.h"

// Ignores acknowledgements and opens or closes the microphone as session 0.
class NullAudioSourceCallbacks : public IAudioSourceCallbacks {
public:
    void ackCallback(int, unsigned int) override {}
    int microphoneRequestCallback(bool, bool, bool, int) override { return 0; }
};

// Records, one line each, what reaches the host: "ack <session> <count>" and
// "request <open><flag2><flag3> <maxUnacked>" (flags as 0 or 1). For one thread.
class RecordingAudioSourceCallbacks : public IAudioSourceCallbacks {
public:
    void ackCallback(int sessionId, unsigned int count) override {
        events.push_back("ack " + std::to_string(sessionId) + " " + std::to_string(count));
    }
    int microphoneRequestCallback(bool open, bool flag2, bool flag3, int maxUnacked) override {
        events.push_back(std::string("request ") + (open ? "1" : "0") + (flag2 ? "1" : "0") +
                         (flag3 ? "1" : "0") + " " + std::to_string(maxUnacked));
        return requestResult;
    }

    std::vector<std::string> events;  // What reached the host.
    int requestResult = 0;            // microphoneRequestCallback's answer.
};
