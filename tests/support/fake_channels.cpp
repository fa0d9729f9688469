/*
 * Swaps in the object's own channel registry and restores the previous one on destruction, so
 * nested scopes must end in reverse order.
 */
#include "tests/support/fake_channels.h"

#include "app/core/channel.h"

namespace tarnwell::test {

ScopedChannels::ScopedChannels() : previous_(channelRegistry()) { setChannelRegistry(&registry_); }

ScopedChannels::~ScopedChannels() { setChannelRegistry(previous_); }

}  // namespace tarnwell::test
