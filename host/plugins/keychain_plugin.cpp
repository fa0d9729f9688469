/*
 * Reads, writes, deletes and looks up secrets through QtKeychain jobs. handle validates the method
 * and key, picks a job and hands it to start, which replies once the job has finished, so replies
 * come asynchronously while argument errors are answered at once. No state is kept between calls.
 */
#include "host/plugins/keychain_plugin.h"

#include "bridge/channel_names.h"

#include <qt6keychain/keychain.h>

namespace tarnwell::host {

namespace {

// Entries are filed under this service name; changing it would make the stored ones unreachable.
const QString kService = QStringLiteral("tarnwell");

// The item's key, given as a text or as {key, ...}.
QString keyOf(const QVariant& arguments) {
    if (arguments.typeId() == QMetaType::QVariantMap) return arguments.toMap().value(QStringLiteral("key")).toString();
    return arguments.toString();
}

// Reduces QtKeychain's error codes to the three the channel knows, keeping the job's own text as
// the message.
bridge::MethodResult failureOf(const QKeychain::Job& job) {
    switch (job.error()) {
        case QKeychain::AccessDenied:
        case QKeychain::AccessDeniedByUser:
            return bridge::MethodResult::error(QStringLiteral("access_denied"), job.errorString());
        case QKeychain::CouldNotDeleteEntry:
            return bridge::MethodResult::error(QStringLiteral("delete_failed"), job.errorString());
        default:
            // No secret service answered (no backend, no session bus, or the service failed).
            return bridge::MethodResult::error(QStringLiteral("unavailable"), job.errorString());
    }
}

// Runs a job and answers from its outcome; a missing entry is not a failure.
template <class JobType, class Answer>
void start(JobType* job, const QString& key, bridge::ResultCallback reply, Answer answer) {
    // The job deletes itself after finishing, so it must be created with new and not used after
    // start.
    job->setAutoDelete(true);
    job->setKey(key);
    QObject::connect(job, &QKeychain::Job::finished, [reply = std::move(reply), answer](QKeychain::Job* done) {
        const bool found = done->error() == QKeychain::NoError;
        // EntryNotFound passes as success with found false: read answers null, containsKey false,
        // and deleting a missing key succeeds.
        if (!found && done->error() != QKeychain::EntryNotFound) return reply(failureOf(*done));
        // The cast holds because the signal comes from the very job connected above.
        reply(bridge::MethodResult::success(answer(static_cast<JobType&>(*done), found)));
    });
    job->start();
}

void handle(const QString& method, const QVariant& arguments, bridge::ResultCallback reply) {
    static const QStringList kMethods{QStringLiteral("read"), QStringLiteral("write"), QStringLiteral("delete"),
                                      QStringLiteral("containsKey")};
    // Checked before the key, so an unknown method is not reported as a bad argument, and the last
    // branch below can only be write.
    if (!kMethods.contains(method)) return reply(bridge::MethodResult::notImplemented());
    const QString key = keyOf(arguments);
    if (key.isEmpty())
        return reply(bridge::MethodResult::error(QStringLiteral("invalid_arguments"), QStringLiteral("No key given")));

    if (method == QLatin1String("read")) {
        start(
            new QKeychain::ReadPasswordJob(kService), key, std::move(reply),
            [](QKeychain::ReadPasswordJob& job, bool found) { return found ? QVariant(job.textData()) : QVariant(); });
    } else if (method == QLatin1String("containsKey")) {
        // Existence is learned by reading the entry; the secret itself is dropped.
        start(new QKeychain::ReadPasswordJob(kService), key, std::move(reply),
              [](QKeychain::ReadPasswordJob&, bool found) { return QVariant(found); });
    } else if (method == QLatin1String("delete")) {
        start(new QKeychain::DeletePasswordJob(kService), key, std::move(reply),
              [](QKeychain::DeletePasswordJob&, bool) { return QVariant(); });
    } else {  // write
        auto* job = new QKeychain::WritePasswordJob(kService);
        job->setTextData(arguments.toMap().value(QStringLiteral("value")).toString());
        start(job, key, std::move(reply), [](QKeychain::WritePasswordJob&, bool) { return QVariant(); });
    }
}

}  // namespace

void KeychainPlugin::registerWith(PluginRegistrar& registrar) {
    registrar.channels().setMethodHandler(QString::fromLatin1(bridge::channels::kKeychain), &handle);
}

}  // namespace tarnwell::host
