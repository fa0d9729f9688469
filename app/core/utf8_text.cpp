#include "app/core/utf8_text.h"

#include <QStringDecoder>

namespace tarnwell {

QString fromUtf8(QByteArrayView utf8) {
    // Most texts do not start with the three bytes, and fromUtf8 is the fastest decoder Qt has.
    if (!utf8.startsWith("\xEF\xBB\xBF")) return QString::fromUtf8(utf8);
    QStringDecoder decoder(QStringConverter::Utf8,
                           QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
    return decoder.decode(utf8);
}

}  // namespace tarnwell
