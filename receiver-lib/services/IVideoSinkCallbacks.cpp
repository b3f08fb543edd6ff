/*
 * Supplies the default links between the video callbacks, with one cached UI configuration as
 * their shared state. Frames read that cache, while setup, a configuration choice and an update
 * change it or its index.
 */
#include "IVideoSinkCallbacks.h"

void IVideoSinkCallbacks::dataAvailableCallback(int, uint64_t, unsigned char*, unsigned int) {}

void IVideoSinkCallbacks::dataAvailableWithUiConfigCallback(int sessionId, uint64_t timestamp,
                                                            unsigned char* data,
                                                            unsigned int length,
                                                            const vesk::UiConfig&) {
    dataAvailableCallback(sessionId, timestamp, data, length);
}

void IVideoSinkCallbacks::dataAvailableCallback(int sessionId, uint64_t timestamp,
                                                const std::shared_ptr<IoBuffer>&,
                                                unsigned char* data, unsigned int length) {
    dataAvailableWithUiConfigCallback(sessionId, timestamp, data, length, mCachedUiConfig);
}

int IVideoSinkCallbacks::handleSetupCallback(int codecType) {
    // Forgetting the index forces a fresh copy after each setup: if 0 was cached and 0 is chosen
    // again, 0 differs from -1 and the cache is refilled.
    mCachedConfigurationIndex = -1;
    return setupCallback(codecType);
}

void IVideoSinkCallbacks::sourceVideoConfigurationCallback(
    int configurationIndex, const vesk::VideoConfiguration& configuration) {
    // A repeat of the cached index copies nothing, so a UI configuration stored by
    // uiConfigUpdatedCallback survives it.
    if (configurationIndex != mCachedConfigurationIndex) {
        mCachedUiConfig = configuration.ui_config();
        mCachedConfigurationIndex = configurationIndex;
    }
    sourceVideoConfigCallback(configurationIndex);
}

void IVideoSinkCallbacks::uiConfigUpdatedCallback(const vesk::UiConfig& uiConfig) {
    mCachedUiConfig = uiConfig;
}
