/*
 * Plays the TLS peer from fuzz input: the first byte picks the handshake outcome, and the status
 * stored here is what verifyPeer returns afterwards.
 */
#include "FuzzTlsWrapper.h"

namespace fuzz {

namespace {

void setOutput(IoBuffer* out, char tag) {
    out->reset(3);
    out->data[0] = 0x00;
    out->data[1] = 0x03;
    out->data[2] = static_cast<uint8_t>(tag);
}

}  // namespace

int FuzzTlsWrapper::handshake(const void* data, unsigned int length, IoBuffer* out) {
    if (data == nullptr || length == 0) {
        setOutput(out, 'H');
        return -1;
    }
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // A one-byte input counts as having a zero second byte, so the single byte 05 picks case 0 (5
    // % 5) with status 0.
    const uint8_t second = length > 1 ? p[1] : 0;
    switch (p[0] % 5) {
        case 0: {
            static const int kStatuses[4] = {0, -3, -23, -24};
            mVerifyStatus = kStatuses[second % 4];
            return 1;
        }
        case 1:
            mVerifyStatus = 0;
            setOutput(out, 'F');
            return 1;
        case 2:
            setOutput(out, 'S');
            return -1;
        case 3:
            return -1;
        default:
            return second % 2 == 0 ? 0 : 2;
    }
}

int FuzzTlsWrapper::encryptionPipelineEnqueue(void* data, unsigned int length) {
    // Refused before the base class is called, so no record is made for an empty piece.
    if (data == nullptr || length == 0) return -1;
    return PassThroughTlsWrapper::encryptionPipelineEnqueue(data, length);
}

}  // namespace fuzz
