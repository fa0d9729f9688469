#include "app/runtimes/runtime_services.h"
#include "fuzz/fuzz_targets.h"

#include <QByteArray>
#include <QList>

namespace tarnwell::fuzz {

namespace {

// The events of a reply body, its lines read as the download reads them.
QList<DownloadProgress> eventsOf(const QByteArray& body) {
    QList<DownloadProgress> events;
    for (const QByteArray& raw : body.split('\n')) {
        const QByteArray line = raw.trimmed();
        if (line.isEmpty()) continue;
        if (auto event = ollamaPullEvent(line, QStringLiteral("m"))) events << *event;
    }
    return events;
}

}  // namespace

void fuzzOllamaPull(QByteArrayView input) {
    const QByteArray body = input.toByteArray();
    const QList<DownloadProgress> events = eventsOf(body);
    for (const DownloadProgress& event : events) {
        if (event.error) {
            require(!event.bytesDone && !event.bytesTotal && !event.digest && !event.done,
                    "an error event carries more than its status");
            continue;
        }
        require(event.done == (event.statusText == QLatin1String("success")), "done without the status success");
    }
    // Line ends are trimmed: a reply sent with CRLF reads the same.
    QByteArray crlf = body;
    crlf.replace("\n", "\r\n");
    require(eventsOf(crlf) == events, "a CRLF reply read differently");
}

}  // namespace tarnwell::fuzz
