#include "ChannelManagerTestFakes.h"

#include <algorithm>
#include <cstring>

constexpr unsigned int XorSslWrapper::kOverhead;
constexpr uint8_t XorSslWrapper::kKey;

std::string XorSslWrapper::seal(const std::string& plaintext) {
    std::string record;
    record.push_back(static_cast<char>(plaintext.size() >> 8));
    record.push_back(static_cast<char>(plaintext.size() & 0xFF));
    for (char c : plaintext) record.push_back(static_cast<char>(c ^ kKey));
    record.append(kOverhead, '\xEE');
    return record;
}

std::string XorSslWrapper::open(const std::string& ciphertext) {
    std::string plain;
    size_t at = 0;
    while (at < ciphertext.size()) {
        if (ciphertext.size() - at < 2) return std::string();
        const size_t length = static_cast<uint8_t>(ciphertext[at]) << 8 |
                              static_cast<uint8_t>(ciphertext[at + 1]);
        if (ciphertext.size() - at < 2 + length + kOverhead) return std::string();
        for (size_t i = 0; i < length; ++i) plain.push_back(static_cast<char>(ciphertext[at + 2 + i] ^ kKey));
        at += 2 + length + kOverhead;
    }
    return plain;
}

int XorSslWrapper::encryptionPipelineEnqueue(void* data, unsigned int length) {
    std::lock_guard<std::mutex> hold(mLock);
    ++mEncryptCalls;
    if (failEncryptEnqueue) return -1;
    if (encryptedSizeOverride >= 0) {
        mOut.append(static_cast<size_t>(encryptedSizeOverride), '\xAB');
    } else {
        mOut += seal(std::string(static_cast<const char*>(data), length));
    }
    return static_cast<int>(mOut.size());
}

int XorSslWrapper::encryptionPipelineDequeue(void* out, unsigned int length) {
    std::lock_guard<std::mutex> hold(mLock);
    if (failEncryptDequeue) return -1;
    const size_t n = std::min<size_t>(length, mOut.size());
    memcpy(out, mOut.data(), n);
    mOut.erase(0, n);
    return static_cast<int>(n);
}

bool XorSslWrapper::decryptionPipelineEnqueue(void* data, unsigned int length) {
    std::lock_guard<std::mutex> hold(mLock);
    if (refuseDecryptEnqueue) return false;
    mIn.append(static_cast<const char*>(data), length);
    return true;
}

int XorSslWrapper::decryptionPipelineDequeue(void* out, unsigned int length) {
    std::lock_guard<std::mutex> hold(mLock);
    if (failDecryptDequeue) return -1;
    while (mPlain.empty()) {
        if (mIn.size() < 2) return 0;
        const size_t recordLength = static_cast<uint8_t>(mIn[0]) << 8 | static_cast<uint8_t>(mIn[1]);
        if (mIn.size() < 2 + recordLength + kOverhead) return 0;
        mPlain = open(mIn.substr(0, 2 + recordLength + kOverhead));
        mIn.erase(0, 2 + recordLength + kOverhead);
    }
    const size_t n = std::min<size_t>(length, mPlain.size());
    memcpy(out, mPlain.data(), n);
    mPlain.erase(0, n);
    return static_cast<int>(overreportDecrypt ? length + 1 : n);
}

size_t XorSslWrapper::pendingCiphertext() {
    std::lock_guard<std::mutex> hold(mLock);
    return mOut.size();
}

int XorSslWrapper::encryptCalls() {
    std::lock_guard<std::mutex> hold(mLock);
    return mEncryptCalls;
}

int RecordingRouter::routeMessage(uint8_t channel, const std::shared_ptr<IoBuffer>& message) {
    std::lock_guard<std::mutex> hold(mLock);
    mMessages.push_back({channel, std::string(reinterpret_cast<const char*>(message->begin()),
                                              message->size())});
    return messageResult;
}

int RecordingRouter::routeChannelControlMsg(const std::shared_ptr<Frame>& frame, void* payload,
                                            unsigned int length) {
    std::lock_guard<std::mutex> hold(mLock);
    mControl.push_back({frame->channel, std::string(static_cast<const char*>(payload), length)});
    return controlResult;
}

void RecordingRouter::unrecoverableError(vesk::MessageStatus status) {
    std::lock_guard<std::mutex> hold(mLock);
    mErrors.push_back(status);
}

std::vector<RecordingRouter::Routed> RecordingRouter::messages() {
    std::lock_guard<std::mutex> hold(mLock);
    return mMessages;
}

std::vector<RecordingRouter::Routed> RecordingRouter::controlMessages() {
    std::lock_guard<std::mutex> hold(mLock);
    return mControl;
}

std::vector<int> RecordingRouter::errors() {
    std::lock_guard<std::mutex> hold(mLock);
    return mErrors;
}
