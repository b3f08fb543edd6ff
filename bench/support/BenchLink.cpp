/*
 * Gives benches a TLS client and server joined in memory, test messages cut into wire frames, bare
 * AEAD records without a TLS library around them, and a runner that hands the measured results to
 * a summary. TlsPair::handshake learns the negotiated version and cipher from the log, and
 * RawAead::init takes both in that same spelling, so bare encryption can run on the suite the link
 * chose. Log output goes through one shared sink, which the handshake borrows and leaves silenced.
 */
#include "BenchLink.h"

#include <benchmark/benchmark.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "ChannelManager.h"
#include "Frame.h"
#include "ProtoLogHandler.h"
#include "TestCerts.h"
#include "VeskLog.h"

namespace bench {

void keepHeapMapped() {
#ifdef __GLIBC__
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    // glibc gives free memory at the top of the heap back to the kernel only beyond 512 MiB, so a
    // heap block that is freed and allocated again does not pay for page faults each time.
    mallopt(M_TRIM_THRESHOLD, 512 << 20);
#endif
}

void silenceLogs() {
    VeskUtil::SetLogSink([](const std::string&) {});
    VeskUtil::InstallProtobufLogHandler();
}

namespace {

// "SSL version=TLSv1.3 Cipher name=TLS_AES_256_GCM_SHA384", logged when a handshake ends.
bool parseHandshakeLine(const std::string& line, std::string* version, std::string* cipher) {
    const std::string v = "SSL version=", c = " Cipher name=";
    const size_t at = line.find(v), mid = line.find(c);
    // The version text must open the line; npos is not 0 either, so a line without it fails here
    // too. In the example above mid is 19, and the 7 characters from 12 on are "TLSv1.3".
    if (at != 0 || mid == std::string::npos) return false;
    *version = line.substr(v.size(), mid - v.size());
    *cipher = line.substr(mid + c.size());
    return true;
}

}  // namespace

bool TlsPair::handshake() {
    const TestCertSet& certs = testCerts();
    std::mutex lock;
    std::vector<std::string> lines;
    // The sink refers to locals of this call, so it must be replaced before the method returns.
    VeskUtil::SetLogSink([&](const std::string& line) {
        std::lock_guard<std::mutex> hold(lock);
        lines.push_back(line);
    });
    bool ok = client.init(certs.rootCertPem, certs.headUnit.certPem, certs.headUnit.keyPem) &&
              server.initAsTestServer(certs.rootCertPem, certs.phone.certPem, certs.phone.keyPem);

    // Both sides put the 2-byte ENCAPSULATED_SSL type in front of their records.
    IoBuffer toServer, toClient;
    // With no input the client writes its opening message. A state of 1 means finished and 0
    // failed; anything else waits for more from the peer.
    int clientState = ok ? client.handshake(nullptr, 0, &toServer) : 0;
    int serverState = -1;
    // Each round carries one flight each way. The limit of 10 ends a handshake that makes no
    // progress, which then counts as failed.
    for (int round = 0; ok && round < 10 && (clientState != 1 || serverState != 1); ++round) {
        if (toServer.size() > 2) {
            toClient.reset(0);
            serverState = server.handshake(toServer.begin() + 2, toServer.size() - 2, &toClient);
            toServer.reset(0);
        }
        // Once the client has finished, late server output stays in toClient for the read after
        // the loop instead of going into a completed handshake.
        if (toClient.size() > 2 && clientState != 1) {
            clientState = client.handshake(toClient.begin() + 2, toClient.size() - 2, &toServer);
            toClient.reset(0);
        }
        if (clientState == 0 || serverState == 0) ok = false;
    }
    ok = ok && clientState == 1 && serverState == 1 && client.verifyPeer() == 0;
    // Whatever the server wrote last (TLS 1.3 tickets) is read by the client now, as the
    // link does with an encrypted frame that carries no data.
    if (ok && toClient.size() > 2) {
        uint8_t scratch[256];
        ok = client.decryptionPipelineEnqueue(toClient.begin() + 2, toClient.size() - 2) &&
             client.decryptionPipelineDequeue(scratch, sizeof(scratch)) == 0;
    }
    silenceLogs();
    for (const std::string& line : lines) {
        if (parseHandshakeLine(line, &version, &cipher)) break;
    }
    if (!ok) fprintf(stderr, "TLS handshake between the bench's client and server failed\n");
    // Success also needs the logged line: without a cipher name the caller could not set up
    // RawAead for the same suite.
    return ok && !cipher.empty();
}

// Splits a size into full fragments and a shorter last one: two and a half times the maximum gives
// two full entries and a half. A size of 0 gives an empty list.
std::vector<unsigned int> fragmentSizes(size_t size) {
    std::vector<unsigned int> sizes;
    for (size_t offset = 0; offset < size; offset += FRAME_MAX_FRAGMENT_SIZE) {
        const size_t left = size - offset;
        sizes.push_back(static_cast<unsigned int>(left < FRAME_MAX_FRAGMENT_SIZE
                                                      ? left
                                                      : FRAME_MAX_FRAGMENT_SIZE));
    }
    return sizes;
}

// The content depends on the size alone, so runs are comparable. The pattern starts 7, 138, 13
// and, as 131 is odd, repeats only after 256 bytes. From two bytes up, the first two are then
// overwritten with fixed values.
std::string testMessage(size_t size) {
    std::string message(size, '\0');
    for (size_t i = 0; i < size; ++i) message[i] = static_cast<char>(i * 131 + 7);
    if (size >= 2) {
        message[0] = static_cast<char>(0x80);
        message[1] = 0x01;
    }
    return message;
}

// Without tls the frames stay plain. With it, each frame uses up the connection's next write
// sequence number, so the peer has to decrypt them in the order returned.
std::vector<std::string> encodeMessage(uint8_t channel, const std::string& message, bool control,
                                       ISslWrapper* tls) {
    std::vector<std::string> wire;
    IoBuffer out;
    for (const std::shared_ptr<Frame>& frame : ChannelManager::messageToFrames(
             channel, control, message.data(), static_cast<unsigned int>(message.size()),
             tls != nullptr)) {
        if (ChannelManager::encodeFrame(*frame, &out, tls) !=
            ChannelManager::EncodeResult::kEncoded) {
            // Drops the frames already encoded, so a caller sees an empty list and not part of a
            // message.
            return {};
        }
        wire.emplace_back(reinterpret_cast<const char*>(out.begin()), out.size());
    }
    return wire;
}

// ---------------------------------------------------------------------------------------------

namespace {

constexpr size_t kTagLength = 16;

// Looks the suite up by OpenSSL's name among those a default connection offers; null if it is not
// there. The list belongs to ssl, so the cipher is resolved before ssl is freed.
const EVP_CIPHER* cipherOfSuite(const std::string& suite) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_method());
    if (ctx == nullptr) return nullptr;
    SSL* ssl = SSL_new(ctx);
    const EVP_CIPHER* cipher = nullptr;
    STACK_OF(SSL_CIPHER)* all = ssl != nullptr ? SSL_get_ciphers(ssl) : nullptr;
    for (int i = 0; all != nullptr && i < sk_SSL_CIPHER_num(all); ++i) {
        const SSL_CIPHER* c = sk_SSL_CIPHER_value(all, i);
        if (suite == SSL_CIPHER_get_name(c)) {
            cipher = EVP_get_cipherbynid(SSL_CIPHER_get_cipher_nid(c));
            break;
        }
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return cipher;
}

}  // namespace

bool RawAead::init(const std::string& cipherSuite, const std::string& version) {
    mCipher = cipherOfSuite(cipherSuite);
    // nonceFor and the record layout are built on a 12-byte nonce.
    if (mCipher == nullptr || EVP_CIPHER_iv_length(mCipher) != 12) return false;
    mTls13 = version == "TLSv1.3";
    std::vector<uint8_t> key(static_cast<size_t>(EVP_CIPHER_key_length(mCipher)));
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1 || RAND_bytes(mIv, 12) != 1) {
        return false;
    }
    mSealCtx = EVP_CIPHER_CTX_new();
    mOpenCtx = EVP_CIPHER_CTX_new();
    // Both contexts get the same key, so one opens what the other seals. They keep the key
    // themselves, which lets the local copy go, and the nonce follows with each record.
    return mSealCtx != nullptr && mOpenCtx != nullptr &&
           EVP_EncryptInit_ex(mSealCtx, mCipher, nullptr, key.data(), nullptr) == 1 &&
           EVP_DecryptInit_ex(mOpenCtx, mCipher, nullptr, key.data(), nullptr) == 1;
}

RawAead::~RawAead() {
    EVP_CIPHER_CTX_free(mSealCtx);
    EVP_CIPHER_CTX_free(mOpenCtx);
}

std::string RawAead::cipherName() const {
    return mCipher != nullptr ? OBJ_nid2ln(EVP_CIPHER_nid(mCipher)) : "";
}

int RawAead::keyBits() const {
    return mCipher != nullptr ? EVP_CIPHER_key_length(mCipher) * 8 : 0;
}

// XORs the sequence number, big-endian, into the last 8 bytes of the IV; the first 4 stay as they
// are. Number 1 changes only nonce[11], number 256 only nonce[10]. A nonce must not repeat under
// one key, hence a new number for each record.
void RawAead::nonceFor(uint64_t seq, uint8_t* nonce) const {
    memcpy(nonce, mIv, 12);
    for (int i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<uint8_t>(seq >> (8 * i));
}

// Header, then one inner type byte for TLS 1.3 or an 8-byte explicit nonce otherwise, then data
// and tag. 1000 bytes become 1022 or 1029.
size_t RawAead::recordLength(size_t length) const {
    return 5 + (mTls13 ? 1 : 8) + length + kTagLength;
}

// The output must hold recordLength(length) bytes. For 1000 bytes under TLS 1.3 the length field
// is 1017, written as 3 and 249.
size_t RawAead::seal(const uint8_t* plaintext, size_t length, uint8_t* out) {
    const size_t total = recordLength(length);
    out[0] = 23;  // Application data.
    out[1] = 3;
    out[2] = 3;
    out[3] = static_cast<uint8_t>((total - 5) >> 8);
    out[4] = static_cast<uint8_t>(total - 5);
    uint8_t nonce[12];
    nonceFor(mSealSeq, nonce);
    uint8_t* body = out + 5;
    if (!mTls13) {
        memcpy(body, nonce + 4, 8);
        body += 8;
    }
    int n = 0;
    // A null cipher and key keep those set in init; only the nonce changes.
    EVP_EncryptInit_ex(mSealCtx, nullptr, nullptr, nullptr, nonce);
    // A null output feeds the 5 header bytes in as authenticated data, so they are covered by the
    // tag but not encrypted.
    EVP_EncryptUpdate(mSealCtx, nullptr, &n, out, 5);
    EVP_EncryptUpdate(mSealCtx, body, &n, plaintext, static_cast<int>(length));
    if (mTls13) {
        const uint8_t innerType = 23;
        EVP_EncryptUpdate(mSealCtx, body + length, &n, &innerType, 1);
    }
    const size_t sealed = length + (mTls13 ? 1 : 0);
    // Adds no ciphertext in an AEAD mode, but the tag can be read only after it.
    EVP_EncryptFinal_ex(mSealCtx, body + sealed, &n);
    EVP_CIPHER_CTX_ctrl(mSealCtx, EVP_CTRL_AEAD_GET_TAG, kTagLength, body + sealed);
    ++mSealSeq;
    return total;
}

// The nonce comes from this side's own counter, not from the record, so records must be opened
// once each in the order they were sealed. The counter moves on even when a record fails. Under
// TLS 1.3 the output also receives the inner type byte, one more than the data.
bool RawAead::open(const uint8_t* record, size_t recordLength, uint8_t* plaintextOut) {
    uint8_t nonce[12];
    nonceFor(mOpenSeq++, nonce);
    const uint8_t* body = record + 5;
    size_t sealed = recordLength - 5 - kTagLength;
    if (!mTls13) {
        body += 8;
        sealed -= 8;
    }
    int n = 0;
    EVP_DecryptInit_ex(mOpenCtx, nullptr, nullptr, nullptr, nonce);
    EVP_DecryptUpdate(mOpenCtx, nullptr, &n, record, 5);
    EVP_DecryptUpdate(mOpenCtx, plaintextOut, &n, body, static_cast<int>(sealed));
    EVP_CIPHER_CTX_ctrl(mOpenCtx, EVP_CTRL_AEAD_SET_TAG, kTagLength,
                        const_cast<uint8_t*>(body + sealed));
    // The tag is checked only here, after the plaintext has been written, so the output may be
    // used only when this returns true.
    return EVP_DecryptFinal_ex(mOpenCtx, plaintextOut + sealed, &n) == 1;
}

// ---------------------------------------------------------------------------------------------

namespace {

// Prints as usual and keeps one result per benchmark name. With repetitions the median wins over
// single runs; without them the plain run is kept. Runs that ended in an error leave no result.
class CapturingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const bool aggregate = run.run_type == Run::RT_Aggregate;
            if (aggregate && run.aggregate_name != "median") continue;
            const std::string name = run.run_name.str();
            // Until a median arrives, a later single run replaces an earlier one; afterwards
            // single runs are ignored.
            if (!aggregate && mMedians.count(name) != 0) continue;
            if (aggregate) mMedians[name] = true;
            RunResult& result = results[name];
            result.realTime = run.GetAdjustedRealTime();
            result.counters.clear();
            for (const auto& counter : run.counters) result.counters[counter.first] = counter.second;
        }
    }

    std::map<std::string, RunResult> results;  // By run name.

private:
    std::map<std::string, bool> mMedians;  // Names whose median has been seen.
};

}  // namespace

// Decimal megabytes: 1536000 gives "1.5". Zero or less, as for a missing rate, gives a dash.
std::string megabytes(double bytesPerSecond) {
    if (bytesPerSecond <= 0) return "-";
    char text[32];
    snprintf(text, sizeof(text), "%.1f", bytesPerSecond / 1e6);
    return text;
}

// Initialize takes its own flags out of argv; anything left over ends the run with 1 before a
// benchmark starts. The summary is called even if benchmarks reported errors, so it must cope with
// missing names.
int runBenchmarks(int argc, char** argv, const Summary& summary) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    CapturingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    summary(reporter.results);
    return 0;
}

}  // namespace bench
