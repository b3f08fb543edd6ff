/*
 * Queues plaintext in a string and hands it back unchanged in the same order, standing in for
 * encryption.
 */
#include "PassThroughSsl.h"

#include <algorithm>

int PassThroughSsl::encryptionPipelineEnqueue(void* data, unsigned int length) {
    mPending.append(static_cast<const char*>(data), length);
    // The total waiting, not this call's share: 5 bytes added to 10 give 15.
    return static_cast<int>(mPending.size());
}

int PassThroughSsl::encryptionPipelineDequeue(void* out, unsigned int length) {
    const unsigned int n =
        std::min<unsigned int>(length, static_cast<unsigned int>(mPending.size()));
    std::copy(mPending.begin(), mPending.begin() + n, static_cast<char*>(out));
    mPending.erase(0, n);
    return static_cast<int>(n);
}
