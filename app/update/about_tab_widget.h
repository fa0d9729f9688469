#pragma once
// The About tab of the Settings screen: name and version, other platforms, updates, feedback,
// help pages and legal notices.

#include <QPointer>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <optional>

class QLabel;
class QVBoxLayout;

namespace tarnwell {

class ProviderScope;
struct InstallSource;

// A row with icon, title, subtitle and trailing icon that reacts to a click.
class AboutLinkRow : public QWidget {
    Q_OBJECT
public:
    // icon and trailing name Material icons; no trailing icon when it is empty.
    AboutLinkRow(const QString& icon, const QString& title, const QString& subtitle, const QString& trailing,
                 QWidget* parent = nullptr);

Q_SIGNALS:
    void clicked();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
};

// "Also on ..." with the download page of this copy's channel (none for the Play store).
class OtherPlatformsTile : public AboutLinkRow {
    Q_OBJECT
public:
    explicit OtherPlatformsTile(const InstallSource& source, QWidget* parent = nullptr);
};

// Opens the mail handler on the feedback address; tells the address when no mail app opened.
QCoro::Task<> sendFeedback(QPointer<QWidget> view, std::optional<QString> displayVersion);

class AboutTab : public QWidget {
    Q_OBJECT
public:
    explicit AboutTab(ProviderScope& scope, QWidget* parent = nullptr);

private:
    QCoro::Task<> loadVersion();
    QCoro::Task<> loadSource();

    QPointer<ProviderScope> scope_;
    std::optional<QString> displayVersion_;
    QLabel* version_;
    QVBoxLayout* platformsSlot_;
};

}  // namespace tarnwell
