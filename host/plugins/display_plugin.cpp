/*
 * Answers queries about the desktop's screens and text size on the display channel. Each request
 * reads the current values from Qt and nothing is cached, so a caller sees a changed screen or
 * text setting by asking again.
 */
#include "host/plugins/display_plugin.h"

#include "bridge/channel_names.h"

#include <QGuiApplication>
#include <QScreen>
#include <QVariantList>

namespace tarnwell::host {

namespace {

// Text is laid out for 96 logical dots per inch; a desktop set to larger text reports more.
constexpr double kReferenceDotsPerInch = 96.0;

QVariantList screens() {
    QVariantList result;
    const QScreen* primary = QGuiApplication::primaryScreen();
    for (const QScreen* screen : QGuiApplication::screens()) {
        // Qt gives geometry in device-independent pixels, which is why the ratio is sent along: a
        // width of 1280 at a ratio of 1.5 covers 1920 physical pixels.
        const QRect geometry = screen->geometry();
        result.append(QVariantMap{
            {QStringLiteral("x"), geometry.x()},
            {QStringLiteral("y"), geometry.y()},
            {QStringLiteral("width"), geometry.width()},
            {QStringLiteral("height"), geometry.height()},
            {QStringLiteral("devicePixelRatio"), screen->devicePixelRatio()},
            {QStringLiteral("primary"), screen == primary},
        });
    }
    return result;
}

// The ratio of the primary screen's logical density to the reference: 120 dots per inch gives 120
// / 96 = 1.25, and 96 gives 1.0. Without a primary screen the factor is 1.0, which leaves text
// unscaled.
double textScaleFactor() {
    const QScreen* primary = QGuiApplication::primaryScreen();
    if (!primary) return 1.0;
    return primary->logicalDotsPerInch() / kReferenceDotsPerInch;
}

}  // namespace

void DisplayPlugin::registerWith(PluginRegistrar& registrar) {
    registrar.channels().setMethodHandler(QString::fromLatin1(bridge::channels::kDisplay),
                                          [](const QString& method, const QVariant&, bridge::ResultCallback reply) {
                                              if (method == QLatin1String("screens"))
                                                  return reply(bridge::MethodResult::success(screens()));
                                              if (method == QLatin1String("textScaleFactor"))
                                                  return reply(bridge::MethodResult::success(textScaleFactor()));
                                              // Reached only by unknown methods, since both
                                              // branches above return after replying.
                                              reply(bridge::MethodResult::notImplemented());
                                          });
}

}  // namespace tarnwell::host
