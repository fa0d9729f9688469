#pragma once
// The process log's lines written since a mark.

#include "app/logging/logger.h"

#include <QStringList>
#include <QUuid>

namespace tarnwell::test {

// The process log's lines written after construction.
class LogCapture {
public:
    LogCapture() : mark_(QStringLiteral("[test] mark ") + QUuid::createUuid().toString(QUuid::Id128)) {
        logEvent(mark_);
    }
    QStringList lines() const {
        const QStringList all = recentLogLines();
        for (qsizetype i = all.size() - 1; i >= 0; --i)
            if (all[i].contains(mark_)) return all.mid(i + 1);
        return all;
    }
    QStringList linesWith(const QString& text) const {
        QStringList matching;
        for (const QString& line : lines())
            if (line.contains(text)) matching.append(line);
        return matching;
    }

private:
    QString mark_;
};

}  // namespace tarnwell::test
