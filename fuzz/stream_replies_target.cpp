#include "app/core/errors.h"
#include "app/llm/llm_errors.h"
#include "app/llm/stream_lines.h"
#include "app/llm/stream_readers.h"
#include "fuzz/fuzz_targets.h"

namespace tarnwell::fuzz {

namespace {

// Small, so that lines past the cap are met often.
constexpr qsizetype kLineCap = 512;

struct Dialect {
    const char* providerId;
    const char* endMarker;
};
constexpr Dialect kDialects[] = {{"openai", "[DONE]"}, {"anthropic", "message_stop"}, {"ollama", "done"}};

struct Outcome {
    QList<StreamPiece> pieces;
    bool ended = false;  // at the end marker
    QString failure;     // the error's kind and message, when it failed

    bool operator==(const Outcome&) const = default;
};

// The body read as a streamed reply is: handed to the framer step bytes at a time, its lines to
// the reader until the end marker, a failure or the end of the body.
Outcome readReply(const StreamAttempt& attempt, QByteArrayView body, qsizetype step) {
    ReplyLineFramer framer(kLineCap);
    ReplyLineReader reader(attempt);
    Outcome outcome;
    try {
        qsizetype at = 0;
        while (true) {
            const std::optional<QString> line = framer.next();
            if (!line) {
                if (at > body.size()) reader.close();
                if (at == body.size()) {
                    framer.finish();
                    ++at;
                } else {
                    const qsizetype size = std::min(step, body.size() - at);
                    framer.push(body.sliced(at, size));
                    at += size;
                }
                continue;
            }
            require(line->toUtf8().size() <= kLineCap, "a line longer than the cap was read");
            const ReplyStep read = reader.read(*line);
            if (read.piece) outcome.pieces << *read.piece;
            if (read.failure) std::rethrow_exception(read.failure);
            if (read.ended) {
                outcome.ended = true;
                return outcome;
            }
        }
    } catch (const FormatException& error) {
        outcome.failure = QStringLiteral("FormatException: ") + error.message();
    } catch (const EmptyReply& error) {
        outcome.failure = QStringLiteral("EmptyReply: ") + error.message();
    } catch (const StreamServerError& error) {
        outcome.failure = QStringLiteral("StreamServerError: ") + error.message();
    } catch (const ReplyCutOff& error) {
        outcome.failure = QStringLiteral("ReplyCutOff: ") + error.message();
    }
    return outcome;
}

void requireEndOnlyAtMarker(const Outcome& outcome, QByteArrayView body, const Dialect& dialect,
                            const std::string& what) {
    require(!outcome.ended || QByteArrayView(body).contains(QByteArrayView(dialect.endMarker)),
            what + " ended as a whole reply without its end marker");
    require(outcome.ended || !outcome.failure.isEmpty(), what + " neither ended nor failed");
}

}  // namespace

void fuzzStreamReplies(QByteArrayView input) {
    if (input.isEmpty()) return;
    // The first byte picks the dialect, whether tools were offered and the size of the pieces the
    // body arrives in; the rest is the body.
    const auto first = static_cast<unsigned char>(input.front());
    const Dialect& dialect = kDialects[first % 3];
    const qsizetype step = first / 6 % 32 + 1;
    const QByteArrayView body = input.sliced(1);

    StreamAttempt attempt;
    attempt.client = std::make_shared<LlmClient>();
    attempt.settings = AiSettings::defaults();
    attempt.settings.providerId = QString::fromLatin1(dialect.providerId);
    if (first / 3 % 2) attempt.tools = OrderedJson::array();

    const Outcome whole = readReply(attempt, body, body.size() + 1);
    require(readReply(attempt, body, step) == whole, "the reply read differently when it arrived in pieces");
    requireEndOnlyAtMarker(whole, body, dialect, "a body");

    const QByteArrayView cut = body.first(body.size() / 2);
    requireEndOnlyAtMarker(readReply(attempt, cut, step), cut, dialect, "a cut body");

    const QByteArray neverBreaking = cut.toByteArray() + QByteArray(kLineCap + 1, 'x');
    const Outcome unbroken = readReply(attempt, neverBreaking, step);
    requireEndOnlyAtMarker(unbroken, cut, dialect, "a body without line breaks at its end");
}

}  // namespace tarnwell::fuzz
