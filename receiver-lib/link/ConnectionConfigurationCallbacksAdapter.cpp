/*
 * Carries wireless TCP settings both ways between the host's callbacks and the connection
 * configuration message. An incoming message becomes setter calls, one for each field present; an
 * outgoing message is built from the getters, leaving out fields for which the host has no value.
 * Without callbacks, applying does nothing and asking yields no settings.
 */
#include "ConnectionConfigurationCallbacksAdapter.h"

#include "protos.pb.h"

ConnectionConfigurationCallbacksAdapter::ConnectionConfigurationCallbacksAdapter(
    std::shared_ptr<IConnectionConfigurationCallbacks> callbacks)
    : mCallbacks(std::move(callbacks)) {}

void ConnectionConfigurationCallbacksAdapter::applyConnectionConfiguration(
    const vesk::ConnectionConfiguration& config) {
    if (!mCallbacks || !config.has_wireless_tcp_configuration()) return;
    const vesk::WirelessTcpConfiguration& tcp = config.wireless_tcp_configuration();
    if (tcp.has_tcp_setting_3()) mCallbacks->setTcpSetting3(tcp.tcp_setting_3());
    if (tcp.has_tcp_setting_4()) mCallbacks->setTcpSetting4(tcp.tcp_setting_4());
    if (tcp.has_tcp_setting_5()) mCallbacks->setTcpSetting5(tcp.tcp_setting_5());
}

vesk::ConnectionConfiguration ConnectionConfigurationCallbacksAdapter::getConnectionConfiguration() {
    vesk::ConnectionConfiguration config;
    // The mutable accessor marks the submessage present, so the result carries it even when no
    // field gets set.
    vesk::WirelessTcpConfiguration* tcp = config.mutable_wireless_tcp_configuration();
    if (!mCallbacks) return config;
    // Each getter is asked once; a negative answer means the host has no value.
    int value = mCallbacks->getTcpSetting4();
    // Tested before the cast: -1 as uint32_t would go out as 4294967295.
    if (value >= 0) tcp->set_tcp_setting_4(static_cast<uint32_t>(value));
    value = mCallbacks->getTcpSetting3();
    if (value >= 0) tcp->set_tcp_setting_3(static_cast<uint32_t>(value));
    value = mCallbacks->getTcpSetting5();
    if (value >= 0) tcp->set_tcp_setting_5(static_cast<uint32_t>(value));
    return config;
}
