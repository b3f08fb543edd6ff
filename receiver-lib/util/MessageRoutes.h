#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>

#include "IoBuffer.h"
#include "ProtoParse.h"
#include "protos.pb.h"

// Typed routing shared by the controller and every endpoint: a table of rows, one per message
// type the endpoint takes. A parsed row parses the body (after the 2-byte type) as its handler's
// parameter and logs "Failed to parse proto at <row's file>:<row's line>" when it does not parse;
// a raw row hands the handler the whole message.
//
//   const Route<PhoneStatusEndpoint> PhoneStatusEndpoint::kRoutes[] = {
//       route<&PhoneStatusEndpoint::handlePhoneStatus>(vesk::PHONE_STATUS),
//   };
//   int PhoneStatusEndpoint::routeMessage(uint8_t channel, uint16_t type,
//                                         const std::shared_ptr<IoBuffer>& message) {
//       return dispatch(*this, kRoutes, channel, type, message);
//   }

template <typename Endpoint>
struct Route {
    using Invoke = int (*)(Endpoint& endpoint, const Route& row, uint8_t channel,
                           const std::shared_ptr<IoBuffer>& message);
    uint16_t type;     // Message type on the endpoint's channel.
    Invoke invoke;     // Parses (parsed rows) and calls the handler.
    const char* file;  // Where the row is written; named by the parse-failure line.
    int line;
};

namespace route_detail {

template <typename Handler>
struct ParsedHandler;

// int Endpoint::handle(const Msg&), or void: a parsed message is then STATUS_SUCCESS.
template <typename R, typename E, typename M>
struct ParsedHandler<R (E::*)(const M&)> {
    using Endpoint = E;
    using Message = M;
    static constexpr bool kTakesChannel = false;
    static constexpr bool kReturnsStatus = !std::is_void<R>::value;
};

// int Endpoint::handle(uint8_t channel, const Msg&)
template <typename E, typename M>
struct ParsedHandler<int (E::*)(uint8_t, const M&)> {
    using Endpoint = E;
    using Message = M;
    static constexpr bool kTakesChannel = true;
    static constexpr bool kReturnsStatus = true;
};

template <typename Handler>
struct RawHandler;

// int Endpoint::handle(uint8_t channel, const std::shared_ptr<IoBuffer>& message)
template <typename E>
struct RawHandler<int (E::*)(uint8_t, const std::shared_ptr<IoBuffer>&)> {
    using Endpoint = E;
};

template <auto Handler>
int invokeParsed(typename ParsedHandler<decltype(Handler)>::Endpoint& endpoint,
                 const Route<typename ParsedHandler<decltype(Handler)>::Endpoint>& row,
                 uint8_t channel, const std::shared_ptr<IoBuffer>& message) {
    using Traits = ParsedHandler<decltype(Handler)>;
    static_assert(std::is_base_of<google::protobuf::MessageLite, typename Traits::Message>::value,
                  "a parsed route needs a generated message parameter");
    typename Traits::Message parsed;
    if (!parseBody(*message, &parsed, row.file, row.line)) return vesk::STATUS_UNEXPECTED_MESSAGE;
    if constexpr (Traits::kTakesChannel) {
        return (endpoint.*Handler)(channel, parsed);
    } else if constexpr (Traits::kReturnsStatus) {
        (void)channel;
        return (endpoint.*Handler)(parsed);
    } else {
        (void)channel;
        (endpoint.*Handler)(parsed);
        return vesk::STATUS_SUCCESS;
    }
}

template <auto Handler>
int invokeRaw(typename RawHandler<decltype(Handler)>::Endpoint& endpoint,
              const Route<typename RawHandler<decltype(Handler)>::Endpoint>& /*row*/,
              uint8_t channel, const std::shared_ptr<IoBuffer>& message) {
    return (endpoint.*Handler)(channel, message);
}

}  // namespace route_detail

// A row whose body is parsed as the handler's message parameter.
template <auto Handler>
constexpr Route<typename route_detail::ParsedHandler<decltype(Handler)>::Endpoint> route(
    uint16_t type, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    return {type, &route_detail::invokeParsed<Handler>, file, line};
}

// A row whose handler takes the message as it came (raw frames, hand-parsed bodies).
template <auto Handler>
constexpr Route<typename route_detail::RawHandler<decltype(Handler)>::Endpoint> rawRoute(
    uint16_t type, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    return {type, &route_detail::invokeRaw<Handler>, file, line};
}

// The row of `type`, or null.
template <typename Endpoint, size_t N>
const Route<Endpoint>* findRoute(const Route<Endpoint> (&routes)[N], uint16_t type) {
    for (const Route<Endpoint>& row : routes) {
        if (row.type == type) return &row;
    }
    return nullptr;
}

// Runs the row of `type`. STATUS_FRAMING_ERROR for a message shorter than its 2-byte type,
// STATUS_UNEXPECTED_MESSAGE (unlogged) for a type without a row; otherwise the row's result.
template <typename Endpoint, size_t N>
int dispatch(Endpoint& endpoint, const Route<Endpoint> (&routes)[N], uint8_t channel, uint16_t type,
             const std::shared_ptr<IoBuffer>& message) {
    if (!message || message->size() < 2) return vesk::STATUS_FRAMING_ERROR;
    const Route<Endpoint>* row = findRoute(routes, type);
    if (row == nullptr) return vesk::STATUS_UNEXPECTED_MESSAGE;
    return row->invoke(endpoint, *row, channel, message);
}
