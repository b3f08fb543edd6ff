#include "FuzzTlsWrapper.h"

#include <algorithm>
#include <cstring>

namespace fuzz {

namespace {

void setOutput(IoBuffer* out, char tag) {
    out->reset(3);
    out->data[0] = 0x00;
    out->data[1] = 0x03;
    out->data[2] = static_cast<uint8_t>(tag);
}

std::string xorWithKey(const char* p, size_t n) {
    std::string s(p, n);
    for (char& c : s) c = static_cast<char>(c ^ FuzzTlsWrapper::kKey);
    return s;
}

}  // namespace

std::string FuzzTlsWrapper::seal(const std::string& plaintext) {
    std::string record;
    record.push_back(static_cast<char>(plaintext.size() >> 8));
    record.push_back(static_cast<char>(plaintext.size() & 0xFF));
    record += xorWithKey(plaintext.data(), plaintext.size());
    return record;
}

int FuzzTlsWrapper::handshake(const void* data, unsigned int length, IoBuffer* out) {
    if (data == nullptr || length == 0) {
        setOutput(out, 'H');
        return -1;
    }
    const uint8_t* p = static_cast<const uint8_t*>(data);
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
    if (failEncryptEnqueue || data == nullptr || length == 0 || length >= kCorruptLength) return -1;
    mOut += seal(std::string(static_cast<const char*>(data), length));
    return static_cast<int>(mOut.size());
}

int FuzzTlsWrapper::encryptionPipelineDequeue(void* out, unsigned int length) {
    const size_t n = std::min<size_t>(length, mOut.size());
    if (n > 0) memcpy(out, mOut.data(), n);
    mOut.erase(0, n);
    return static_cast<int>(n);
}

bool FuzzTlsWrapper::decryptionPipelineEnqueue(void* data, unsigned int length) {
    if (refuseDecryptEnqueue || mIn.size() + length > kMaxBuffered) return false;
    if (length > 0) mIn.append(static_cast<const char*>(data), length);
    return true;
}

int FuzzTlsWrapper::decryptionPipelineDequeue(void* out, unsigned int length) {
    for (;;) {
        if (!mPlain.empty()) {
            const size_t n = std::min<size_t>(length, mPlain.size());
            memcpy(out, mPlain.data(), n);
            mPlain.erase(0, n);
            return static_cast<int>(n);
        }
        if (mIn.size() < 2) return 0;
        const size_t l = static_cast<uint8_t>(mIn[0]) << 8 | static_cast<uint8_t>(mIn[1]);
        if (l == kCorruptLength) return -1;
        if (mIn.size() < 2 + l) return 0;
        mPlain = xorWithKey(mIn.data() + 2, l);
        mIn.erase(0, 2 + l);
    }
}

void FuzzTlsWrapper::peekPlaintext(std::string* plaintext, bool* corrupt) const {
    *plaintext = mPlain;
    *corrupt = false;
    size_t pos = 0;
    for (;;) {
        if (mIn.size() - pos < 2) return;
        const size_t l = static_cast<uint8_t>(mIn[pos]) << 8 | static_cast<uint8_t>(mIn[pos + 1]);
        if (l == kCorruptLength) {
            *corrupt = true;
            return;
        }
        if (mIn.size() - pos < 2 + l) return;
        *plaintext += xorWithKey(mIn.data() + pos + 2, l);
        pos += 2 + l;
    }
}

}  // namespace fuzz
