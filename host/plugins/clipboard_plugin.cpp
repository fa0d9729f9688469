/*
 * Answers clipboard requests on the clipboard channel, replying before the handler returns.
 * Methods starting with "get" turn the current clipboard data into a variant; the others first
 * build a complete new data object and only then replace the clipboard content. An unknown method
 * or an undecodable image therefore leaves the clipboard as it was.
 */
#include "host/plugins/clipboard_plugin.h"

#include "bridge/channel_names.h"

#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QUrl>
#include <QVariantMap>

#include <memory>
#include <variant>

namespace tarnwell::host {

namespace {

// Gives a null variant when there is no image, when it does not convert to a QImage and when
// encoding fails, so getImage reports all three as success with null.
QVariant pngOf(const QMimeData& data) {
    if (!data.hasImage()) return {};
    const auto image = qvariant_cast<QImage>(data.imageData());
    if (image.isNull()) return {};
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG")) return {};
    return png;
}

// Addresses that are not local files are skipped: one copied file plus one web address gives a
// single path. With no files the answer is an empty list, not null.
QVariantList localFilesOf(const QMimeData& data) {
    QVariantList paths;
    for (const QUrl& url : data.urls())
        if (url.isLocalFile()) paths.append(url.toLocalFile());
    return paths;
}

bridge::MethodResult read(const QString& method, const QMimeData& data) {
    if (method == QLatin1String("getText"))
        return bridge::MethodResult::success(data.hasText() ? QVariant(data.text()) : QVariant());
    if (method == QLatin1String("getHtml")) {
        // Answers null when there is no HTML; otherwise the caller would get a map with an empty
        // "html" string.
        if (!data.hasHtml()) return bridge::MethodResult::success();
        return bridge::MethodResult::success(
            QVariantMap{{QStringLiteral("html"), data.html()}, {QStringLiteral("text"), data.text()}});
    }
    if (method == QLatin1String("getImage")) return bridge::MethodResult::success(pngOf(data));
    if (method == QLatin1String("getFiles")) return bridge::MethodResult::success(localFilesOf(data));
    return bridge::MethodResult::notImplemented();
}

// The new clipboard content, or a failure to report.
std::variant<std::unique_ptr<QMimeData>, bridge::MethodResult> contentFor(const QString& method,
                                                                          const QVariant& arguments) {
    // Filled completely before the caller sees it, so a failure on the way simply frees it.
    auto data = std::make_unique<QMimeData>();
    if (method == QLatin1String("setText")) {
        data->setText(arguments.toString());
    } else if (method == QLatin1String("setHtml")) {
        const QVariantMap map = arguments.toMap();
        data->setHtml(map.value(QStringLiteral("html")).toString());
        // The plain text goes beside the HTML for programs that paste only text. A missing key
        // yields an empty string.
        data->setText(map.value(QStringLiteral("text")).toString());
    } else if (method == QLatin1String("setImage")) {
        const QImage image = QImage::fromData(arguments.toByteArray(), "PNG");
        if (image.isNull())
            return bridge::MethodResult::error(QStringLiteral("invalid_image"), QStringLiteral("Not a PNG image"));
        data->setImageData(image);
    } else if (method == QLatin1String("setFiles")) {
        QList<QUrl> urls;
        for (const QVariant& path : arguments.toList()) urls.append(QUrl::fromLocalFile(path.toString()));
        data->setUrls(urls);
    } else {
        return bridge::MethodResult::notImplemented();
    }
    // The pointer moves into the variant, so the caller owns the data until it is released to the
    // clipboard.
    return data;
}

bridge::MethodResult handle(const QString& method, const QVariant& arguments) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (method.startsWith(QLatin1String("get"))) {
        const QMimeData* data = clipboard->mimeData();
        // Stands in when the clipboard has no data object. Reads then answer as for an empty
        // clipboard, and an unknown "get" method still answers not implemented.
        const QMimeData empty;
        return read(method, data ? *data : empty);
    }
    auto content = contentFor(method, arguments);
    // A failure must return here, because the std::get below throws when the variant holds a
    // result instead of data.
    if (auto* failure = std::get_if<bridge::MethodResult>(&content)) return *failure;
    // The clipboard takes ownership of the data.
    clipboard->setMimeData(std::get<std::unique_ptr<QMimeData>>(content).release());
    return bridge::MethodResult::success();
}

}  // namespace

void ClipboardPlugin::registerWith(PluginRegistrar& registrar) {
    registrar.channels().setMethodHandler(QString::fromLatin1(bridge::channels::kClipboard),
                                          [](const QString& method, const QVariant& arguments,
                                             bridge::ResultCallback reply) { reply(handle(method, arguments)); });
}

}  // namespace tarnwell::host
