#include "app/shell/app_main.h"

#include "app/core/channel.h"
#include "bridge/channel_names.h"

#include <QLabel>
#include <QMainWindow>

namespace tarnwell {

QCoro::Task<> appMain(QMainWindow* window) {
    const Channel windowChannel(QString::fromLatin1(bridge::channels::kWindow));
    co_await windowChannel.invoke(QStringLiteral("initialize"));
    auto* root = new QLabel(QStringLiteral("Tarnwell"));
    root->setAlignment(Qt::AlignCenter);
    window->setCentralWidget(root);
}

}  // namespace tarnwell
