/*
 * Sets the channel registry first, because appMain talks to the platform through channels, then
 * starts appMain without waiting for it.
 */
#include "app/shell/entry_point.h"

#include "app/core/async.h"
#include "app/core/channel.h"
#include "app/security/unlock/local_unlock_services.h"
#include "app/shell/app_main.h"

void tarnwell_app_main(tarnwell::bridge::ChannelRegistry* registry, QMainWindow* window) {
    tarnwell::setChannelRegistry(registry);
    tarnwell::detach(tarnwell::appMain(window, &tarnwell::makeLocalUnlockServices));
}
