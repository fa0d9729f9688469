/*
 * Plays arbitrary lines as socket frames into an inbox on which three waits are already pending,
 * then checks the bookkeeping. The frames are also decoded here, independently, to know which
 * messages the inbox should hold. After the frames, the leftovers are drained one by one until a
 * wait stays pending, and only then is the socket closed. Each decoded object must turn up once,
 * either with a wait or among the drained.
 */
#include "app/core/errors.h"
#include "app/runtimes/lmstudio_socket.h"
#include "fuzz/fuzz_targets.h"

#include <QString>
#include <QStringList>

#include <vector>

namespace tarnwell::fuzz {

namespace {

struct Taken {
    std::optional<OrderedJson> message;
    bool closed = false;
};

// Runs at once up to the first suspension, so a message already pending is in `into` when the call
// returns. Otherwise `into` is filled later, through a reference that must still be valid then. A
// StateError is recorded as the close.
QCoro::Task<> take(LmStudioSocketInbox& inbox, LmStudioSocketInbox::Test test, Taken& into) {
    try {
        auto waiting = inbox.next(std::move(test));
        into.message = co_await std::move(waiting);
    } catch (const StateError&) {
        into.closed = true;
    }
}

bool numberIs(const OrderedJson& message, const char* key, int value) {
    const auto found = message.find(key);
    return found != message.end() && found->is_number() && *found == value;
}

}  // namespace

void fuzzLmStudioSocket(QByteArrayView input) {
    // Each line is one text frame, as LM Studio's server would send it.
    const QStringList frames = QString::fromUtf8(input).split(QLatin1Char('\n'));
    // Lines that are not JSON, or are JSON but no object, are left out here yet still go to the
    // inbox, which must not count them either.
    std::vector<OrderedJson> objects;
    for (const QString& frame : frames) {
        try {
            OrderedJson decoded = parseJson(toUtf8(frame));
            if (decoded.is_object()) objects.push_back(std::move(decoded));
        } catch (const FormatException&) {
        }
    }

    // The waits of the exchanges: the handshake's answer, the unload's result, the load's channel.
    const std::vector<LmStudioSocketInbox::Test> tests{
        [](const OrderedJson& m) { return !m.contains("callId") && !m.contains("channelId"); },
        [](const OrderedJson& m) { return numberIs(m, "callId", 1); },
        [](const OrderedJson& m) { return numberIs(m, "channelId", 1); },
    };
    LmStudioSocketInbox inbox;
    // Sized up front because the coroutines hold references to the elements; growing the vector
    // later would leave them dangling.
    std::vector<Taken> taken(tests.size());
    std::vector<QCoro::Task<>> waits;
    for (size_t i = 0; i < tests.size(); ++i) waits.push_back(take(inbox, tests[i], taken[i]));
    for (const QString& frame : frames) inbox.onFrame(frame);

    // What each wait got is the first object its test accepts; the rest stays, in order.
    for (size_t i = 0; i < tests.size(); ++i) {
        if (!taken[i].message) continue;
        require(tests[i](*taken[i].message), "a wait got a message its test refuses");
    }
    std::vector<OrderedJson> drained;
    while (true) {
        Taken next;
        [[maybe_unused]] auto draining = take(inbox, [](const OrderedJson&) { return true; }, next);
        // No message on return means nothing was pending. Closing now ends this wait while `next`
        // still exists, and also the waits among the three that got nothing.
        if (!next.message) {
            inbox.onClosed();
            require(next.closed, "a wait for nothing pending did not end when the socket closed");
            break;
        }
        drained.push_back(std::move(*next.message));
    }
    size_t handed = 0;
    for (const Taken& t : taken) handed += t.message ? 1 : 0;
    // With five objects, two handed to waits and three drained balance; a message delivered twice
    // or dropped breaks the sum.
    require(handed + drained.size() == objects.size(), "a decoded message was lost or made up");
    // The drained ones keep the order they came in.
    size_t at = 0;
    // Checks for a subsequence: for objects A, B, C, D and drained B, D, the index stops at 1,
    // moves past it, and stops at 3. Had D come before B, the search for B would run off the end.
    for (const OrderedJson& message : drained) {
        while (at < objects.size() && objects[at] != message) ++at;
        require(at < objects.size(), "the pending messages came out of order");
        ++at;
    }
    for (const Taken& t : taken) require(t.message || t.closed, "a wait neither got a message nor ended at the close");
}

}  // namespace tarnwell::fuzz
