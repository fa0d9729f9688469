#pragma once
// The application library's side of the native channels.

#include "bridge/channel_registry.h"

#include <QString>
#include <QVariant>

#include <qcoro/qcorotask.h>

namespace tarnwell {

// The process's registry, handed over by the host at the entry point (or by a test).
void setChannelRegistry(bridge::ChannelRegistry* registry);
bridge::ChannelRegistry* channelRegistry();

class Channel {
public:
    explicit Channel(QString name) : name_(std::move(name)) {}

    const QString& name() const { return name_; }

    // The method's reply; throws PlatformException for a plugin's error and MissingPluginException
    // when nothing handles the channel or method.
    QCoro::Task<QVariant> invoke(QString method, QVariant arguments = {}) const;

    // Replaces the listener of the channel's events.
    void setEventListener(bridge::EventListener listener) const;

private:
    QString name_;
};

}  // namespace tarnwell
