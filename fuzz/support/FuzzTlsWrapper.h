#pragma once

#include <string>

#include "PassThroughTlsWrapper.h"

namespace fuzz {

// The pass-through wrapper with bare XOR records the fuzzer can write (a 2-byte length L,
// then L plaintext bytes XOR kKey; L = kCorruptLength fails to decrypt, L = 0 carries no
// data), and a handshake steered by the first two bytes of each input (see handshake).
class FuzzTlsWrapper : public PassThroughTlsWrapper {
public:
    static constexpr uint8_t kKey = kBareXorRecords.key;

    FuzzTlsWrapper() : PassThroughTlsWrapper(kBareXorRecords) {}

    // One record holding `plaintext` (at most 0xFFFE bytes).
    static std::string seal(const std::string& plaintext) {
        return PassThroughTlsWrapper::seal(kBareXorRecords, plaintext);
    }

    // No input: -1 with a first flight. Otherwise, by input[0] % 5: 0 done, verifyPeer
    // then gives status input[1] % 4 as 0, -3, -23 or -24; 1 done with a last flight;
    // 2 waiting with output; 3 waiting without output (a failure); 4 the values 0 or 2.
    int handshake(const void* data, unsigned int length, IoBuffer* out) override;
    int verifyPeer() override { return mVerifyStatus; }
    // Refuses empty pieces as well.
    int encryptionPipelineEnqueue(void* data, unsigned int length) override;

private:
    int mVerifyStatus = 0;  // What verifyPeer returns.
};

}  // namespace fuzz
