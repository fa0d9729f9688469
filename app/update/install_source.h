#pragma once
// Where this copy was installed from: the direct download or a store or package manager that
// updates it itself. Decided once per run.

#include <QMap>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

namespace tarnwell {

struct InstallChannel {
    const char* id;
    const char* name;
    const char* updateCommand;  // nullptr: none
};

// The 12 known channels.
const std::vector<InstallChannel>& installChannelTable();

inline constexpr char kDirectDownloadChannel[] = "cdn";
inline constexpr char kInstallChannelStampName[] = "install_channel";

struct InstallSource {
    QString channel;
    std::optional<QString> name;
    std::optional<QString> updateCommand;

    bool operator==(const InstallSource&) const = default;

    // Name and command from the table; none for an id outside it.
    static InstallSource forChannel(const QString& channel);
    // The trimmed name when it is not blank, else the channel id.
    QString displayName() const;
    bool isDirectDownload() const { return channel == QLatin1String(kDirectDownloadChannel); }
    QString toString() const { return QStringLiteral("InstallSource(") + channel + QLatin1Char(')'); }
};

// Lines of key=value: channel, name and update_command.
std::optional<InstallSource> parseInstallChannelStamp(const std::optional<QString>& text);

using FileExists = std::function<bool(const QString& path)>;
bool fileExistsSync(const QString& path);

// Snap (inside $SNAP or /snap/$SNAP_NAME), then Flatpak, then AppImage.
std::optional<InstallSource> detectInstallSourceFromEnvironment(const QMap<QString, QString>& environment,
                                                                const QString& executablePath,
                                                                const FileExists& fileExists);

// The stamp file beside the executable, else in ../Resources; none when neither exists.
QCoro::Task<std::optional<QString>> readInstallChannelStamp(QString executableDirectory);

// The channel fixed when the program was built (empty by default).
QString buildInstallChannel();

// Stamp, environment, build channel, else the direct download.
QCoro::Task<InstallSource> detectInstallSourceIn(QString executablePath, QMap<QString, QString> environment,
                                                 FileExists fileExists);
// detectInstallSourceIn for this process, run once; every call shares the first one's answer.
QCoro::Task<InstallSource> detectInstallSource();

}  // namespace tarnwell
