#pragma once
// The typed failures of the model client, each with its one-line text form.

#include "app/core/errors.h"

#include <chrono>
#include <optional>

namespace tarnwell {

class CleartextRefused : public Error {
public:
    explicit CleartextRefused(QString address);
    const QString& address() const { return address_; }

private:
    QString address_;
};

class CloudPromptLimitExceeded : public Error {
public:
    CloudPromptLimitExceeded(qint64 estimatedTokens, qint64 limit, QString providerLabel);
    qint64 estimatedTokens() const { return estimatedTokens_; }
    qint64 limit() const { return limit_; }
    const QString& providerLabel() const { return providerLabel_; }

private:
    qint64 estimatedTokens_;
    qint64 limit_;
    QString providerLabel_;
};

class EmptyReply : public Error {
public:
    explicit EmptyReply(bool reasoningOnly);
    bool reasoningOnly() const { return reasoningOnly_; }

private:
    bool reasoningOnly_;
};

class ReplyStalled : public Error {
public:
    ReplyStalled(std::chrono::milliseconds waited, bool stillGenerating);
    std::chrono::milliseconds waited() const { return waited_; }
    bool stillGenerating() const { return stillGenerating_; }

private:
    std::chrono::milliseconds waited_;
    bool stillGenerating_;
};

// An error the server reported inside a reply; the message is shown as it is.
class StreamServerError : public Error {
public:
    using Error::Error;
};

// A streamed reply whose body ended, or whose connection broke, before its end marker. cause is
// the transfer's own failure, when it broke.
class ReplyCutOff : public Error {
public:
    explicit ReplyCutOff(QString cause = {});
    // What the user reads.
    static QString userText();
    const QString& cause() const { return cause_; }

private:
    QString cause_;
};

class PromptTooLong : public Error {
public:
    PromptTooLong(qint64 needed, qint64 available);
    qint64 needed() const { return needed_; }
    qint64 available() const { return available_; }

private:
    qint64 needed_;
    qint64 available_;
};

// An extend run whose replies held no map edits the app could read.
class EditsUnparseable : public Error {
public:
    EditsUnparseable(int attempts, std::chrono::milliseconds timeSpent, qsizetype lastReplyLength);
    int attempts() const { return attempts_; }
    std::chrono::milliseconds timeSpent() const { return timeSpent_; }
    qsizetype lastReplyLength() const { return lastReplyLength_; }

private:
    int attempts_;
    std::chrono::milliseconds timeSpent_;
    qsizetype lastReplyLength_;
};

// What is known of one model's context window.
struct ContextLimit {
    std::optional<int> proven;
    std::optional<int> ceiling;
    std::optional<int> affordable;

    QString toString() const;
    bool operator==(const ContextLimit&) const = default;
};

struct EndpointAddress {
    QString first;
    QString second;
    QString third;

    QString toString() const;
    bool operator==(const EndpointAddress&) const = default;
};

}  // namespace tarnwell
