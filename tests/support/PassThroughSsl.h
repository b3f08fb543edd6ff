#pragma once

#include <string>

#include "ISslWrapper.h"

// "Encrypts" by passing the plaintext through, so encrypted frames can be read back.
// The writer side only: decryption always fails.
class PassThroughSsl : public ISslWrapper {
public:
    bool init(const std::string&, const std::string&, const std::string&) override { return true; }
    void shutdown() override {}
    int handshake(const void*, unsigned int, IoBuffer*) override { return -1; }
    int verifyPeer() override { return 0; }
    int encryptionPipelineEnqueue(void* data, unsigned int length) override;
    int encryptionPipelineDequeue(void* out, unsigned int length) override;
    bool decryptionPipelineEnqueue(void*, unsigned int) override { return false; }
    int decryptionPipelineDequeue(void*, unsigned int) override { return -1; }
    void setVerificationTime(time_t) override {}
    int getProtocolVersion() const override { return 0; }

private:
    std::string mPending;  // Writer thread only.
};
