#pragma once
// Text decoded from UTF-8 at the boundaries (XML values, JSON strings, database columns) exactly
// as written: Qt's fromUtf8 drops a leading U+FEFF, which in a value is the text's own character
// and not a byte-order mark.

#include <QByteArrayView>
#include <QString>

namespace tarnwell {

// Malformed sequences become U+FFFD; a null view gives a null text.
QString fromUtf8(QByteArrayView utf8);

}  // namespace tarnwell
