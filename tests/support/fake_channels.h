#pragma once
// Installs an in-process channel registry for one test and removes it afterwards.

#include "bridge/channel_registry.h"

namespace tarnwell::test {

class ScopedChannels {
public:
    ScopedChannels();
    ~ScopedChannels();
    ScopedChannels(const ScopedChannels&) = delete;
    ScopedChannels& operator=(const ScopedChannels&) = delete;

    bridge::LocalChannelRegistry& registry() { return registry_; }

private:
    bridge::LocalChannelRegistry registry_;
    bridge::ChannelRegistry* previous_;
};

}  // namespace tarnwell::test
