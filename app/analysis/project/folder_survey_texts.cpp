/*
 * Builds the English sentences that describe a folder survey from its counts, without reading the
 * folder. The headline and totals come from the summary, while the skipped entries get a line per
 * reason, with example paths where the survey kept some. countedWord, on top of formatCount,
 * supplies the number and the word form, so changes to grouping or plurals belong there. The
 * reason strings are compared as text and must match those the sandbox walk and the preparation
 * give.
 */
#include "app/analysis/project/folder_survey_texts.h"

#include "app/analysis/project/file_classification.h"

#include <QSet>

#include <algorithm>

namespace tarnwell {

namespace {

// The list holds a limited number of paths, so count gives the true total: 12 paths out of 40 end
// in " and 28 more". With no paths the result is empty and the sentence closes without a colon.
QString examples(const QStringList& list, qint64 count) {
    if (list.isEmpty()) return QString();
    QString text = QStringLiteral(": ") + list.join(QStringLiteral(", "));
    if (count > list.size()) text += QStringLiteral(" and ") + formatCount(count - list.size()) + QStringLiteral(" more");
    return text;
}

// Several extensions can share a language, so a set holds each name once. It is built on the first
// call and kept, as the extension table is fixed.
const QSet<QString>& sourceLanguages() {
    static const QSet<QString> names = [] {
        QSet<QString> found;
        for (const LanguageRow& row : languageTable())
            if (row.isSource) found.insert(row.language);
        return found;
    }();
    return names;
}

}  // namespace

QString formatCount(qint64 value) {
    const bool negative = value < 0;
    QString digits = QString::number(negative ? -value : value);
    // Works from the right, so an inserted comma does not shift the places still to come: 1234567
    // becomes 1234,567 and then 1,234,567. The sign is put back afterwards, so it is never counted
    // as a digit.
    for (qsizetype at = digits.size() - 3; at > 0; at -= 3) digits.insert(at, u',');
    return negative ? u'-' + digits : digits;
}

QString countedWord(qint64 count, const QString& word, const QString& plural) {
    const QString form = count == 1 ? word : (plural.isEmpty() ? word + u's' : plural);
    return formatCount(count) + u' ' + form;
}

QString surveyRefusalText(const QString& reason) {
    if (reason == QLatin1String("platform")) return QStringLiteral("Codebase analysis runs on a desktop computer.");
    if (reason == QLatin1String("folder"))
        return QStringLiteral("The project folder cannot be read. Check that it still exists.");
    if (reason == QLatin1String("empty")) return QStringLiteral("There is no source text to read in this folder.");
    if (reason == QLatin1String("window"))
        return QStringLiteral("The context window this model gets on this computer is too small to analyse a codebase.");
    return QStringLiteral("Codebase analysis is not available.");
}

QString surveyHeadline(const ProjectSummary& summary) {
    if (summary.sourceFiles == 0)
        return QStringLiteral("No source code found: ") + countedWord(summary.files, QStringLiteral("readable file")) +
               QStringLiteral(", none of them code");
    QStringList languages;
    // Languages that are not source are left out, and the order of the summary is kept. With five
    // left, the line names three and adds " and 2 more".
    for (const LanguageCount& language : summary.languages)
        if (sourceLanguages().contains(language.name)) languages << language.name;
    QString headline = summary.truncated ? QStringLiteral("At least ") : QString();
    headline += countedWord(summary.sourceFiles, QStringLiteral("source file")) + QStringLiteral(" · ") +
                languages.mid(0, 3).join(QStringLiteral(", "));
    if (languages.size() > 3) headline += QStringLiteral(" and %1 more").arg(languages.size() - 3);
    return headline;
}

QString surveyTotals(const ProjectSummary& summary) {
    return countedWord(summary.files, QStringLiteral("readable file")) + QStringLiteral(" in all, ") +
           countedWord(summary.lines, QStringLiteral("line")) + u'.';
}

QString surveyTruncatedText() {
    const SandboxPolicy& policy = sandboxPolicy();
    return QStringLiteral("The folder is too large to count in full: counting stops after ") +
           formatCount(policy.maxCountedFiles) + QStringLiteral(" files or ") +
           QString::number(std::chrono::duration_cast<std::chrono::seconds>(policy.countTimeLimit).count()) +
           QStringLiteral(" seconds, so these numbers are a lower bound.");
}

QStringList skippedExplanations(const FolderSurvey& survey) {
    const auto& skipped = survey.summary.skipped;
    // A reason the walk never met has no entry in the map and counts as 0, so its line is left
    // out.
    const auto count = [&](const char* reason) {
        const auto found = skipped.find(QString::fromLatin1(reason));
        return found == skipped.end() ? qint64(0) : found->second;
    };
    QStringList lines;
    if (const qint64 n = count("denied"); n > 0) {
        // A copy, because the sort must not touch the shared list.
        QStringList names = ignoredFolderNames();
        std::sort(names.begin(), names.end());
        lines << countedWord(n, QStringLiteral("folder")) + QStringLiteral(" skipped by name, even if ") +
                     (n == 1 ? QStringLiteral("it holds") : QStringLiteral("they hold")) + QStringLiteral(" source") +
                     examples(survey.deniedExamples, n) +
                     QStringLiteral(". Folders with these names are never read: ") + names.join(QStringLiteral(", ")) +
                     u'.';
    }
    if (const qint64 n = count("secret"); n > 0)
        lines << countedWord(n, QStringLiteral("file")) + QStringLiteral(" that hold") +
                     (n == 1 ? QStringLiteral("s") : QString()) + QStringLiteral(" keys or passwords, never read") +
                     examples(survey.secretExamples, n) + u'.';
    // The limits are divided as whole numbers, so one that is not a full KB or MB is shown rounded
    // down.
    if (const qint64 n = count("too_large"); n > 0)
        lines << countedWord(n, QStringLiteral("file")) +
                     QStringLiteral(" over %1 KB, left out of the count and of search; the model can still read parts "
                                    "of one up to %2 MB.")
                         .arg(survey.policy.maxSearchFileBytes / 1024)
                         .arg(survey.policy.maxReadFileBytes / (1024 * 1024));
    if (const qint64 n = count("binary"); n > 0)
        lines << countedWord(n, QStringLiteral("file")) + QStringLiteral(" that ") +
                     (n == 1 ? QStringLiteral("is") : QStringLiteral("are")) +
                     QStringLiteral(" not text (images, archives, compiled output).");
    if (const qint64 n = count("outside_root"); n > 0)
        lines << countedWord(n, QStringLiteral("link")) + QStringLiteral(" pointing outside the folder, not followed.");
    if (const qint64 n = count("broken_link"); n > 0)
        lines << countedWord(n, QStringLiteral("link")) + QStringLiteral(" leading nowhere.");
    if (const qint64 n = count("unreadable"); n > 0)
        lines << countedWord(n, QStringLiteral("entry"), QStringLiteral("entries")) +
                     QStringLiteral(" the app is not allowed to read.");
    // Must name exactly the reasons handled above. One missing here would be counted a second time
    // under the other entries, and one listed here without a line of its own would vanish from the
    // text.
    static const QSet<QString> named{"denied", "secret", "too_large", "binary", "outside_root", "broken_link",
                                     "unreadable"};
    qint64 others = 0;
    for (const auto& [reason, n] : skipped)
        if (!named.contains(reason)) others += n;
    if (others > 0) lines << countedWord(others, QStringLiteral("other entry"), QStringLiteral("other entries")) + u'.';
    return lines;
}

QString skippedExpanderText(const ProjectSummary& summary) {
    // Adds up whatever reasons the map holds, so a new reason is counted here without a change.
    qint64 total = 0;
    for (const auto& [reason, n] : summary.skipped) total += n;
    return formatCount(total) + QStringLiteral(" skipped — why");
}

}  // namespace tarnwell
