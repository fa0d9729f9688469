#include "app/llm/stream_lines.h"

#include "app/core/errors.h"

#include <QLocale>
#include <QStringDecoder>

#include <cstring>
#include <utility>

namespace tarnwell {

void ReplyLineFramer::push(QByteArrayView bytes) {
    if (overlong_) return;
    qsizetype start = 0;
    while (start < bytes.size()) {
        const void* found = std::memchr(bytes.data() + start, '\n', size_t(bytes.size() - start));
        if (!found) break;
        const qsizetype at = static_cast<const char*>(found) - bytes.data();
        partial_.append(bytes.sliced(start, at - start));
        lines_.append(std::exchange(partial_, QByteArray()));
        start = at + 1;
    }
    partial_.append(bytes.sliced(start));
    if (partial_.size() > maxLineBytes_) {
        overlong_ = true;
        partial_ = QByteArray();
    }
}

void ReplyLineFramer::finish() {
    if (!partial_.isEmpty()) lines_.append(std::exchange(partial_, QByteArray()));
}

std::optional<QString> ReplyLineFramer::next() {
    const auto tooLong = [this] {
        return FormatException(QStringLiteral("The server sent more than %1 without a line break, so the app stopped "
                                              "reading the reply.")
                                   .arg(QLocale::c().formattedDataSize(maxLineBytes_, 0)));
    };
    if (!hasLine()) {
        lines_.clear();
        taken_ = 0;
        if (overlong_) throw tooLong();
        return std::nullopt;
    }
    const QByteArray line = std::exchange(lines_[taken_++], QByteArray());
    if (line.size() > maxLineBytes_) throw tooLong();
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder(line);
    if (decoder.hasError()) throw FormatException(QStringLiteral("Malformed UTF-8 in the reply"));
    return text;
}

QStringList splitStreamLines(const QByteArray& body) {
    ReplyLineFramer framer;
    framer.push(body);
    framer.finish();
    QStringList lines;
    while (auto line = framer.next()) lines << *line;
    return lines;
}

}  // namespace tarnwell
