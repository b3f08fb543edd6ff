/*
 * Declares two abstract interfaces: one for objects that accept and report connection settings,
 * and one through which endpoints serialize messages, queue output and reach the other services.
 * The router carries the same apply and get pair as the listener, so a caller can address the
 * registered listeners through one object.
 */
#pragma once

#include <cstdint>

#include "IoBuffer.h"

namespace google {
namespace protobuf {
class MessageLite;
}
}  // namespace google

namespace vesk {
// Forward declarations are enough here because the messages appear only as references, pointers or
// the return type of a pure virtual; code that calls getConnectionConfiguration needs the full
// definition.
class ConnectionConfiguration;
class ServiceDiscoveryResponse;
}  // namespace vesk

class ISslWrapper;

class IConnectionConfigurationListener {
public:
    virtual ~IConnectionConfigurationListener() = default;
    virtual void applyConnectionConfiguration(const vesk::ConnectionConfiguration& config) = 0;
    virtual vesk::ConnectionConfiguration getConnectionConfiguration() = 0;
};

// What every endpoint sees of the router.
class IMessageRouter {
public:
    virtual ~IMessageRouter() = default;

    virtual void registerConnectionConfigurationListener(IConnectionConfigurationListener* l) = 0;
    virtual void unregisterConnectionConfigurationListener(IConnectionConfigurationListener* l) = 0;
    virtual void applyConnectionConfiguration(const vesk::ConnectionConfiguration& config) = 0;
    virtual vesk::ConnectionConfiguration getConnectionConfiguration() = 0;
    // out = 2-byte big-endian type followed by the serialized message.
    virtual bool marshallProto(uint16_t type, const google::protobuf::MessageLite& message,
                               IoBuffer* out) = 0;
    virtual int queueOutgoingUnencrypted(uint8_t channel, void* data, unsigned int length) = 0;
    virtual void setSslWrapper(ISslWrapper* ssl) = 0;
    virtual int queueOutgoing(uint8_t channel, void* data, unsigned int length) = 0;
    virtual void populateServiceDiscoveryResponse(vesk::ServiceDiscoveryResponse* response) = 0;
    virtual bool closeChannel(uint8_t channel) = 0;
};
