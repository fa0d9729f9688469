#pragma once

#include "bridge/channel_registry.h"

#include <QString>
#include <QStringList>

class QMainWindow;

namespace tarnwell::host {

// What a plugin receives when registered: the channels and the window it serves.
class PluginRegistrar {
public:
    PluginRegistrar(bridge::ChannelRegistry& channels, QMainWindow* window) : channels_(channels), window_(window) {}
    bridge::ChannelRegistry& channels() { return channels_; }
    QMainWindow* window() { return window_; }

private:
    bridge::ChannelRegistry& channels_;
    QMainWindow* window_;
};

class PluginRegistry {
public:
    PluginRegistry(bridge::ChannelRegistry& channels, QMainWindow* window) : channels_(channels), window_(window) {}

    PluginRegistrar registrarFor(const QString& pluginKey);
    // Keys in the order the plugins were registered.
    const QStringList& registeredKeys() const { return keys_; }

private:
    bridge::ChannelRegistry& channels_;
    QMainWindow* window_;
    QStringList keys_;
};

// Registers the eleven native plugins in their fixed order, each under its class name.
void registerGeneratedPlugins(PluginRegistry& registry);

}  // namespace tarnwell::host
