/*
 * Puts text, HTML, PNG bytes and file paths on the clipboard through its channel and reads them
 * back with the matching getters. Setting one kind of content replaces what was there before, so
 * the tests also ask for a kind that is no longer present and expect null or an empty list. Calls
 * go through the fixture's call helper, and a refusal is read as an error code through errorCode.
 */
#include "bridge/channel_names.h"
#include "tests/host/host_fixture.h"

#include <QBuffer>
#include <QImage>

namespace tarnwell::host {
namespace {

using bridge::channels::kClipboard;

using ClipboardPluginTest = HostPluginsTest;

TEST_F(ClipboardPluginTest, TextAndHtmlRoundTrip) {
    call(kClipboard, QStringLiteral("setText"), QStringLiteral("plain words"));
    EXPECT_EQ(call(kClipboard, QStringLiteral("getText")).toString(), QStringLiteral("plain words"));
    EXPECT_TRUE(call(kClipboard, QStringLiteral("getHtml")).isNull());

    // HTML travels with its plain-text form in one map. The text entry is what getText answers
    // afterwards, without the markup.
    const QVariantMap html{{QStringLiteral("html"), QStringLiteral("<b>bold</b> words")},
                           {QStringLiteral("text"), QStringLiteral("bold words")}};
    call(kClipboard, QStringLiteral("setHtml"), html);
    EXPECT_EQ(call(kClipboard, QStringLiteral("getHtml")).toMap(), html);
    EXPECT_EQ(call(kClipboard, QStringLiteral("getText")).toString(), QStringLiteral("bold words"));
}

TEST_F(ClipboardPluginTest, PngImagesRoundTripAndOtherBytesAreRefused) {
    QImage image(3, 2, QImage::Format_ARGB32);
    image.fill(QColor(10, 200, 30));
    // One odd pixel in the last column and row makes a flipped or shifted image differ from the
    // original, which a uniform fill would hide.
    image.setPixelColor(2, 1, QColor(250, 0, 5));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(image.save(&buffer, "PNG"));

    call(kClipboard, QStringLiteral("setImage"), png);
    const QImage back = QImage::fromData(call(kClipboard, QStringLiteral("getImage")).toByteArray(), "PNG");
    // QImage equality also compares the pixel format, and the decoder picks its own, so the
    // decoded image is converted first.
    EXPECT_EQ(back.convertToFormat(QImage::Format_ARGB32), image);

    EXPECT_EQ(errorCode(kClipboard, QStringLiteral("setImage"), QByteArray("GIF89a")), QStringLiteral("invalid_image"));
    call(kClipboard, QStringLiteral("setText"), QStringLiteral("words"));
    EXPECT_TRUE(call(kClipboard, QStringLiteral("getImage")).isNull());
}

TEST_F(ClipboardPluginTest, FilesRoundTripAsLocalPaths) {
    const QVariantList paths{QStringLiteral("/tmp/one map.mm"), QStringLiteral("/tmp/two.xmind")};
    call(kClipboard, QStringLiteral("setFiles"), paths);
    EXPECT_EQ(call(kClipboard, QStringLiteral("getFiles")).toList(), paths);
    call(kClipboard, QStringLiteral("setText"), QStringLiteral("words"));
    EXPECT_TRUE(call(kClipboard, QStringLiteral("getFiles")).toList().isEmpty());
}

}  // namespace
}  // namespace tarnwell::host
