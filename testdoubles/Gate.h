#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

// A one-way gate threads wait at until it is opened.
class Gate {
public:
    void open();
    // True once the gate is open; false when `timeout` passed first (generous by default:
    // threads under qemu and sanitizers).
    bool wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));

private:
    std::mutex mLock;                  // Guards mOpen.
    std::condition_variable mChanged;  // Signalled on opening.
    bool mOpen = false;
};
