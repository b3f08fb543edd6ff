/*
 * Imitates an encryption pipeline with reversible records, so tests can follow bytes through both
 * directions. Encryption seals each enqueued piece into mOut, from which dequeue takes any number
 * of bytes. Decryption collects ciphertext in mIn, opens one whole record at a time into mPlain
 * and hands that out. One lock covers the buffers, and the failure knobs are checked before a
 * buffer is touched.
 */
#include "PassThroughTlsWrapper.h"

#include <algorithm>
#include <cstring>

// Before C++17, static constexpr members need these definitions when they are bound to a
// reference.
constexpr PassThroughTlsWrapper::RecordForm PassThroughTlsWrapper::kPlain;
constexpr PassThroughTlsWrapper::RecordForm PassThroughTlsWrapper::kXorRecords;
constexpr PassThroughTlsWrapper::RecordForm PassThroughTlsWrapper::kBareXorRecords;
constexpr uint16_t PassThroughTlsWrapper::kCorruptLength;
constexpr size_t PassThroughTlsWrapper::kMaxBuffered;

namespace {

std::string xorWith(uint8_t key, const char* data, size_t length) {
    std::string out(data, length);
    for (char& c : out) c = static_cast<char>(c ^ key);
    return out;
}

// The caller makes sure that two bytes exist at this offset.
size_t lengthAt(const std::string& bytes, size_t at) {
    return static_cast<size_t>(static_cast<uint8_t>(bytes[at]) << 8 |
                               static_cast<uint8_t>(bytes[at + 1]));
}

}  // namespace

// The mutex cannot be copied, so the copy gets its own and takes the other's state under the
// other's lock. Buffers and knobs are duplicated, so reading from the copy leaves the source
// unchanged.
PassThroughTlsWrapper::PassThroughTlsWrapper(const PassThroughTlsWrapper& other)
    : ISslWrapper(), mForm(other.mForm) {
    std::lock_guard<std::mutex> hold(other.mLock);
    encryptedSizeOverride = other.encryptedSizeOverride;
    failEncryptEnqueue = other.failEncryptEnqueue;
    failEncryptDequeue = other.failEncryptDequeue;
    refuseDecryptEnqueue = other.refuseDecryptEnqueue;
    failDecryptDequeue = other.failDecryptDequeue;
    overreportDecrypt = other.overreportDecrypt;
    mOut = other.mOut;
    mIn = other.mIn;
    mPlain = other.mPlain;
    mEncryptCalls = other.mEncryptCalls;
}

// With kXorRecords, "AB" becomes 00 02, then 1B 18 (41 and 42 XOR 5A), then 27 filler bytes: 31 in
// all.
std::string PassThroughTlsWrapper::seal(RecordForm form, const std::string& plaintext) {
    if (!form.framed) return plaintext;
    std::string record;
    record.push_back(static_cast<char>(plaintext.size() >> 8));
    record.push_back(static_cast<char>(plaintext.size() & 0xFF));
    record += xorWith(form.key, plaintext.data(), plaintext.size());
    record.append(form.padding, '\xEE');
    return record;
}

std::string PassThroughTlsWrapper::open(RecordForm form, const std::string& ciphertext) {
    if (!form.framed) return ciphertext;
    std::string plain;
    size_t at = 0;
    while (at < ciphertext.size()) {
        // A record cut short or marked corrupt also discards the plaintext of the records before
        // it.
        if (ciphertext.size() - at < 2) return std::string();
        const size_t length = lengthAt(ciphertext, at);
        if (length == kCorruptLength || ciphertext.size() - at < 2 + length + form.padding) {
            return std::string();
        }
        plain += xorWith(form.key, ciphertext.data() + at + 2, length);
        at += 2 + length + form.padding;
    }
    return plain;
}

// `at` must not lie beyond the end, or the unsigned subtraction wraps. A corrupt length is
// reported as soon as its two header bytes are present, without waiting for a body, so callers
// must test for it before using the result as a size.
long PassThroughTlsWrapper::recordAt(const std::string& bytes, size_t at) const {
    if (bytes.size() - at < 2) return -1;
    const size_t length = lengthAt(bytes, at);
    if (length == kCorruptLength) return static_cast<long>(length);
    return bytes.size() - at < 2 + length + mForm.padding ? -1 : static_cast<long>(length);
}

int PassThroughTlsWrapper::encryptionPipelineEnqueue(void* data, unsigned int length) {
    std::lock_guard<std::mutex> hold(mLock);
    // Counted before the checks, so failed attempts count as well.
    ++mEncryptCalls;
    if (failEncryptEnqueue) return -1;
    if (encryptedSizeOverride >= 0) {
        mOut.append(static_cast<size_t>(encryptedSizeOverride), '\xAB');
    } else {
        // The header holds 16 bits and 0xFFFF marks corruption, so 0xFFFE is the longest piece.
        if (mForm.framed && length >= kCorruptLength) return -1;
        mOut += seal(mForm, std::string(static_cast<const char*>(data), length));
    }
    // Everything waiting in mOut, including what earlier enqueues left there, not just this
    // record.
    return static_cast<int>(mOut.size());
}

int PassThroughTlsWrapper::encryptionPipelineDequeue(void* out, unsigned int length) {
    std::lock_guard<std::mutex> hold(mLock);
    if (failEncryptDequeue) return -1;
    const size_t n = std::min<size_t>(length, mOut.size());
    if (n > 0) memcpy(out, mOut.data(), n);
    mOut.erase(0, n);
    return static_cast<int>(n);
}

bool PassThroughTlsWrapper::decryptionPipelineEnqueue(void* data, unsigned int length) {
    std::lock_guard<std::mutex> hold(mLock);
    // Checked before appending, so a refused piece leaves no part of itself behind.
    if (refuseDecryptEnqueue || mIn.size() + length > kMaxBuffered) return false;
    if (length > 0) mIn.append(static_cast<const char*>(data), length);
    return true;
}

int PassThroughTlsWrapper::decryptionPipelineDequeue(void* out, unsigned int length) {
    std::lock_guard<std::mutex> hold(mLock);
    if (failDecryptDequeue) return -1;
    if (!mForm.framed) {
        mPlain += mIn;
        mIn.clear();
    }
    // Opens a record only when the previous one is used up, so a read never spans two: after
    // records of 3 and 5 bytes, reads of 10 return 3 and then 5. Empty records are skipped, and a
    // corrupt one stays in mIn, so later reads fail again.
    while (mPlain.empty() && mForm.framed) {
        const long record = recordAt(mIn, 0);
        if (record < 0) return 0;
        if (record == kCorruptLength) return -1;
        const size_t size = 2 + static_cast<size_t>(record) + mForm.padding;
        mPlain = open(mForm, mIn.substr(0, size));
        mIn.erase(0, size);
    }
    const size_t n = std::min<size_t>(length, mPlain.size());
    if (n > 0) memcpy(out, mPlain.data(), n);
    mPlain.erase(0, n);
    return static_cast<int>(overreportDecrypt ? length + 1 : n);
}

void PassThroughTlsWrapper::peekPlaintext(std::string* plaintext, bool* corrupt) const {
    std::lock_guard<std::mutex> hold(mLock);
    *plaintext = mPlain;
    *corrupt = false;
    if (!mForm.framed) {
        *plaintext += mIn;
        return;
    }
    // Walks the records by offset and erases nothing, so a following dequeue still sees them.
    for (size_t at = 0;;) {
        const long record = recordAt(mIn, at);
        if (record < 0) return;
        if (record == kCorruptLength) {
            *corrupt = true;
            return;
        }
        *plaintext += xorWith(mForm.key, mIn.data() + at + 2, static_cast<size_t>(record));
        at += 2 + static_cast<size_t>(record) + mForm.padding;
    }
}

size_t PassThroughTlsWrapper::pendingCiphertext() const {
    std::lock_guard<std::mutex> hold(mLock);
    return mOut.size();
}

int PassThroughTlsWrapper::encryptCalls() const {
    std::lock_guard<std::mutex> hold(mLock);
    return mEncryptCalls;
}
