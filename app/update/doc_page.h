#pragma once
// A documentation asset shown in-app as Markdown; only absolute http and https links open.

#include <QPointer>
#include <QWidget>

#include <qcoro/qcorotask.h>

class QVBoxLayout;

namespace tarnwell {

class ProviderScope;

class DocPage : public QWidget {
    Q_OBJECT
public:
    DocPage(ProviderScope& scope, QString title, QString assetPath, QWidget* parent = nullptr);

    // Whether a tapped link in the page is opened: absolute http and https addresses only.
    static bool opensLink(const QString& target);

private:
    QCoro::Task<> load();

    QPointer<ProviderScope> scope_;
    QString assetPath_;
    QVBoxLayout* body_;
};

void openDocPage(QWidget* context, ProviderScope& scope, const QString& title, const QString& assetPath);
// "Features & setup".
void openQuickStartPage(QWidget* context, ProviderScope& scope);

}  // namespace tarnwell
