#pragma once

#include <memory>

#include "Transport.h"

namespace libmiravo {

class IAccessoryCommunication;

// The link's transport over an accessory connection: reads of at most 4096 bytes that wait
// at most 100 ms, so the reader thread sees a stop within about that; one write per call.
class PipeTransport : public Transport {
public:
    static constexpr unsigned int kMaxRead = 4096;
    static constexpr int kReadTimeoutMs = 100;
    static constexpr int kWriteTimeoutMs = 500;

    // `accessory` is not owned and must outlive the transport threads.
    PipeTransport(std::shared_ptr<VeskReceiver> receiver, IAccessoryCommunication* accessory);
    ~PipeTransport() override = default;

    // A pending read ends by itself within its 100 ms.
    void abortReads() override {}
    // Bytes read; -2 when nothing came in time; -1 when the connection is gone.
    int read(void* buffer, unsigned int length) override;
    // Bytes written (all of them); -1 on a failed or partial write.
    int write(void* buffer, unsigned int length) override;
    // Shuts the connection down for writing, so a blocked write returns.
    void abortWrites() override;

private:
    IAccessoryCommunication* const mAccessory;  // Not owned.
};

}  // namespace libmiravo
