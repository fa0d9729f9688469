/*
 * Runs md4c over the text's UTF-8 bytes and gathers the HTML it emits.
 */
#include "app/ui/markdown_html.h"

#include <md4c-html.h>

namespace tarnwell {

QString markdownToHtml(const QString& markdown) {
    const QByteArray input = markdown.toUtf8();
    QByteArray output;
    // md4c delivers its output in pieces through a C callback, which allows no captures, so the
    // buffer travels as userData.
    const auto append = [](const MD_CHAR* text, MD_SIZE size, void* userData) {
        static_cast<QByteArray*>(userData)->append(text, static_cast<qsizetype>(size));
    };
    md_html(input.constData(), static_cast<MD_SIZE>(input.size()), append, &output,
            MD_DIALECT_GITHUB | MD_FLAG_NOHTML, 0);
    return QString::fromUtf8(output);
}

}  // namespace tarnwell
