#pragma once
// A data directory served by the directories channel, unlocked with a fixed session key, so the
// settings store and mapDatabaseProvider work on temporary files.

#include "app/storage/master_key.h"
#include "bridge/channel_names.h"
#include "tests/support/fake_channels.h"

#include <QTemporaryDir>

namespace tarnwell::test {

class UnlockedDataDirectory {
public:
    UnlockedDataDirectory() {
        channels_.registry().setMethodHandler(QString::fromLatin1(bridge::channels::kDirectories),
                                              [this](const QString&, const QVariant&, bridge::ResultCallback reply) {
                                                  reply(bridge::MethodResult::success(dir_.path()));
                                              });
        channels_.registry().setMethodHandler(
            QString::fromLatin1(bridge::channels::kPreferences),
            [](const QString&, const QVariant&, bridge::ResultCallback reply) { reply(bridge::MethodResult::success()); });
        setSessionMasterKey(std::make_shared<MasterKey>(QByteArray(MasterKey::kLength, 'k')));
    }
    ~UnlockedDataDirectory() { clearSessionMasterKey(); }

    // Further fake channels go on the same registry.
    bridge::LocalChannelRegistry& channels() { return channels_.registry(); }

private:
    QTemporaryDir dir_;
    ScopedChannels channels_;
};

}  // namespace tarnwell::test
