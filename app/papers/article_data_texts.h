#pragma once
// What the article-data screens say: sizes, the state of the last descriptor check, the hosts the
// paper tools reach and the errors of a paper search. The service's name in them is the host of
// the configured download base.

#include "app/papers/corpus_store.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <exception>
#include <optional>

namespace tarnwell {

// The download base's host, or a generic name when no data set is configured.
QString articleDataDomain(const std::optional<QUrl>& downloadBase);
// The hosts the paper tools may reach: the download base's host, when there is one.
QSet<QString> articleDataHosts(const std::optional<QUrl>& downloadBase);

// "nothing", bytes, KB or MB with one decimal and a "." whatever the locale; never GB.
QString formatStorageSize(qint64 bytes);
QString datasetStatusText(const ArticleDatasetInfo& info, const QString& domain);
// Said where article data shows when no download host is configured.
QString articleDataUnavailableText();
QStringList toolHostsNotice(const QSet<QString>& hosts);
// Errors that are not a CorpusException are logged here.
QString searchErrorText(const std::exception_ptr& error, const QString& domain);

struct ArticleDataCapChoice {
    qint64 bytes = 0;
    QString label;
};
const QList<ArticleDataCapChoice>& articleDataCapChoices();
// The index of the cap among the choices, or none.
std::optional<int> articleDataCapIndex(qint64 capBytes);

// macOS, Windows and Linux, where a folder can be opened in the file manager.
bool isDesktopPlatform();

}  // namespace tarnwell
