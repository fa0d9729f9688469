/*
 * Turns article-data values into the wording shown to the user: hosts, sizes, the last check,
 * search failures and size caps. The texts that name the service take its host as an argument, so
 * one wording serves whatever download base is configured. Nothing is kept between calls except
 * the list of caps.
 */
#include "app/papers/article_data_texts.h"

#include "app/logging/logger.h"
#include "app/core/text_helpers.h"

#include <algorithm>

namespace tarnwell {

QString articleDataDomain(const std::optional<QUrl>& downloadBase) {
    return downloadBase ? downloadBase->host() : QStringLiteral("PaperGrove");
}

QSet<QString> articleDataHosts(const std::optional<QUrl>& downloadBase) {
    if (!downloadBase) return {};
    return {downloadBase->host()};
}

// Units are powers of 1024: 1536 gives "1.5 KB" and 1048576 gives "1.0 MB". The unit is chosen
// before rounding, so 1048575 gives "1024.0 KB".
QString formatStorageSize(qint64 bytes) {
    if (bytes == 0) return QStringLiteral("nothing");
    if (bytes < 1024) return QString::number(bytes) + QStringLiteral(" B");
    // QString::number ignores the locale, so the decimal mark is always ".".
    if (bytes > 1048575) return QString::number(double(bytes) / 1048576.0, 'f', 1) + QStringLiteral(" MB");
    return QString::number(double(bytes) / 1024.0, 'f', 1) + QStringLiteral(" KB");
}

// A failed check still names the version in use, if there is one, so the user knows the older data
// keeps working. Too-new data gets a fixed sentence without time or version.
QString datasetStatusText(const ArticleDatasetInfo& info, const QString& domain) {
    const QString time = formatHourMinute(info.checkedAt);
    if (!info.failure) return QStringLiteral("Article data ") + info.version.value_or(QString()) + QStringLiteral(", checked ") + time + u'.';
    const QString using_ = info.version ? QStringLiteral("; using ") + *info.version + u'.' : QStringLiteral(".");
    switch (*info.failure) {
    case CorpusFailure::tooNew: return QStringLiteral("Newer article data needs a newer version of the app.");
    case CorpusFailure::offline:
    case CorpusFailure::http:
    case CorpusFailure::cancelled: return QStringLiteral("Could not reach ") + domain + QStringLiteral(" at ") + time + using_;
    default: return QStringLiteral("The article data could not be read at ") + time + using_;
    }
}

QString articleDataUnavailableText() {
    return QStringLiteral("Article data is not available: no download host is set up.");
}

QStringList toolHostsNotice(const QSet<QString>& hosts) {
    if (hosts.isEmpty()) return {QStringLiteral("Uses nothing outside the app.")};
    QStringList sorted(hosts.cbegin(), hosts.cend());
    // QSet has no fixed iteration order; sorting keeps the sentence the same from one call to the
    // next.
    std::sort(sorted.begin(), sorted.end());
    return {QStringLiteral("Downloads files from ") + sorted.join(QStringLiteral(", ")) + u'.'};
}

namespace {

QString troubleText(DownloadTrouble trouble, const QString& domain) {
    switch (trouble) {
    case DownloadTrouble::noAnswer: return domain + QStringLiteral(" did not answer.");
    case DownloadTrouble::tooSlow: return domain + QStringLiteral(" sent the article data too slowly.");
    case DownloadTrouble::cutShort: return domain + QStringLiteral(" broke off the download.");
    case DownloadTrouble::redirected: break;
    }
    return domain + QStringLiteral(" sent the download to another address, which is not followed.");
}

}  // namespace

// The error must not be null, since rethrow_exception() needs a real exception. A CorpusException
// is answered by its trouble first, the more exact cause, and by its kind only when there is none.
// Other exceptions are logged and get the general sentence at the end.
QString searchErrorText(const std::exception_ptr& error, const QString& domain) {
    try {
        std::rethrow_exception(error);
    } catch (const CorpusException& failure) {
        if (const auto trouble = failure.trouble()) return troubleText(*trouble, domain);
        switch (failure.kind()) {
        case CorpusFailure::offline:
        case CorpusFailure::http: return QStringLiteral("Could not reach ") + domain + u'.';
        case CorpusFailure::tooNew: return QStringLiteral("Newer article data needs a newer version of the app.");
        default: return QStringLiteral("The article data could not be read.");
        }
    } catch (...) {
        logWarn(QStringLiteral("[corpus] find papers failed"), {ErrorLogField(QStringLiteral("err"), error)});
    }
    return QStringLiteral("The article data could not be read.");
}

const QList<ArticleDataCapChoice>& articleDataCapChoices() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. Labels use whole division: 157286400 / 1048576 gives "150 MB", and from 1073741824 up
    // the unit is GB, so 2147483648 gives "2 GB".
    static const QList<ArticleDataCapChoice> choices = [] {
        QList<ArticleDataCapChoice> made;
        for (const qint64 bytes : {157286400LL, 524288000LL, 1073741824LL, 2147483648LL})
            made.append({bytes, bytes < 1073741824LL ? QString::number(bytes / 1048576) + QStringLiteral(" MB")
                                                     : QString::number(bytes / 1073741824) + QStringLiteral(" GB")});
        return made;
    }();
    return choices;
}

// Matches the byte count exactly; a cap between two choices gives none, not the nearest one.
std::optional<int> articleDataCapIndex(qint64 capBytes) {
    const QList<ArticleDataCapChoice>& choices = articleDataCapChoices();
    for (int i = 0; i < choices.size(); ++i)
        if (choices[i].bytes == capBytes) return i;
    return std::nullopt;
}

bool isDesktopPlatform() {
#if defined(Q_OS_MACOS) || defined(Q_OS_WIN) || defined(Q_OS_LINUX)
    return true;
#else
    return false;
#endif
}

}  // namespace tarnwell
