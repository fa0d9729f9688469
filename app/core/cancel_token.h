#pragma once

#include <QObject>
#include <QString>

#include <memory>

namespace tarnwell {

class CancelSignal : public QObject {
    Q_OBJECT
Q_SIGNALS:
    void canceled(const QString& reason);
};

// A shared cancellation flag. Copies observe the same flag; the first cancel wins.
class CancelToken {
public:
    CancelToken();

    void cancel(const QString& reason = QStringLiteral("canceled"));
    bool isCanceled() const;
    QString reason() const;
    // Throws Canceled with the reason when canceled.
    void throwIfCanceled() const;
    // Emits canceled(reason) once, on the thread that cancels.
    CancelSignal* signal() const;
    // The same flag: one is a copy of the other.
    bool operator==(const CancelToken& other) const { return state_ == other.state_; }

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace tarnwell
