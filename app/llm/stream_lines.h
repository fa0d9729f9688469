#pragma once
// Cutting a streamed reply body into lines: the bytes are cut at the line ends first and each line
// is decoded as strict UTF-8 on its own, so the lines before a malformed one still count. A line
// may not grow past a cap, whatever the sender does.

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace tarnwell {

inline constexpr qsizetype kMaxReplyLineBytes = 4 * 1024 * 1024;

// What ends a line: "\n" alone (newline-delimited JSON), or CR, LF and CRLF alike (server-sent
// events).
enum class LineEnds { lf, crOrLf };

class ReplyLineFramer {
public:
    explicit ReplyLineFramer(qsizetype maxLineBytes = kMaxReplyLineBytes, LineEnds ends = LineEnds::lf)
        : maxLineBytes_(maxLineBytes), ends_(ends) {}

    void push(QByteArrayView bytes);
    // The body ended: an unfinished last line that is not empty becomes a line, without a
    // character the end cut in two.
    void finish();
    bool hasLine() const { return taken_ < lines_.size(); }
    // The next whole line (with LineEnds::lf a "\r" stays part of it), or none while none is
    // complete. Throws
    // FormatException, once the lines before it are taken, for a line that is not UTF-8 and for a
    // line longer than the cap (also while it is unfinished).
    std::optional<QString> next();

private:
    qsizetype breakAt(QByteArrayView bytes, qsizetype from) const;

    qsizetype maxLineBytes_;
    LineEnds ends_;
    bool afterCr_ = false;  // the last byte pushed ended a line with CR: a LF first in the next is its pair
    QList<QByteArray> lines_;
    qsizetype taken_ = 0;
    QByteArray partial_;
    bool overlong_ = false;  // the unfinished line passed the cap; later bytes are dropped
};

// Whole lines of a complete body (the same rules as for a stream).
QStringList splitStreamLines(const QByteArray& body);

}  // namespace tarnwell
