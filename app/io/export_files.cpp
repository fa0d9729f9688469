#include "app/io/export_files.h"

#include "app/core/errors.h"
#include "app/io/freeplane_writer.h"
#include "app/logging/logger.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>

#include <algorithm>

namespace tarnwell {

namespace {

// The zero-width non-joiner and joiner: format characters too, but Persian words and emoji
// sequences need them, so they stay where they stand between others.
bool isJoiner(char32_t c) { return c == 0x200C || c == 0x200D; }

}  // namespace

QString safeFileName(const QString& title) {
    // Invisible format characters go first: a bidirectional override shows "report\u202Egpj.exe" as a
    // picture, and a leading U+FEFF or zero-width space starts the name with nothing one can see.
    QString stem;
    stem.reserve(title.size());
    for (qsizetype i = 0; i < title.size(); ++i) {
        const bool pair = QChar::isHighSurrogate(title[i].unicode()) && i + 1 < title.size() &&
                          QChar::isLowSurrogate(title[i + 1].unicode());
        const char32_t c = pair ? QChar::surrogateToUcs4(title[i], title[i + 1]) : title[i].unicode();
        if (QChar::category(c) != QChar::Other_Format || isJoiner(c))
            stem.append(QStringView(title).sliced(i, pair ? 2 : 1));
        if (pair) ++i;
    }
    for (QChar& c : stem) {
        const char16_t u = c.unicode();
        const bool forbidden = u == '\\' || u == '/' || u == ':' || u == '*' || u == '?' || u == '"' || u == '<' ||
                               u == '>' || u == '|' || u <= 0x08 || (u >= 0x0E && u <= 0x1F) || u == 0x7F;
        if (forbidden) c = u'-';
        // Line and paragraph separators break the name's line where it is shown: a blank instead.
        if (u == 0x2028 || u == 0x2029) c = u' ';
    }
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    stem = stem.replace(blanks, QStringLiteral(" ")).trimmed();
    // A name starting with a dot is hidden, and "." or ".." would give "..mm" or "...mm"; a joiner
    // at either end joins nothing.
    static const QRegularExpression hiddenEnds(QStringLiteral("^[.\\s\u200C\u200D]+|[\\s\u200C\u200D]+$"));
    stem.remove(hiddenEnds);
    if (stem.isEmpty()) return QStringLiteral("mindmap");
    if (stem.size() <= 80) return stem;
    const qsizetype cut = QChar::isHighSurrogate(stem.at(79).unicode()) ? 79 : 80;
    return stem.left(cut).trimmed();
}

void writeFileReplacing(const QString& path, const QByteArray& bytes) {
    QSaveFile file(path);
    // Never fall back to writing the target in place: that is what leaves half-written files.
    file.setDirectWriteFallback(false);
    const auto fail = [&path, &file](const QString& what) {
        throw FileSystemException(what, path, OsError{static_cast<int>(file.error()), file.errorString()});
    };
    if (!file.open(QIODevice::WriteOnly)) fail(QStringLiteral("Cannot open the file for writing"));
    if (file.write(bytes) != bytes.size()) {
        file.cancelWriting();
        fail(QStringLiteral("Cannot write the file"));
    }
    if (!file.commit()) fail(QStringLiteral("Cannot replace the file"));
}

QSet<QString> FolderExportTarget::existingNames(const QString& folder, const QStringList& names) const {
    QSet<QString> existing;
    const QDir dir(folder);
    for (const QString& name : names)
        if (QFileInfo(dir.filePath(name)).isFile()) existing.insert(name);
    return existing;
}

void FolderExportTarget::writeFile(const QString& folder, const QString& name, const QByteArray& bytes) const {
    writeFileReplacing(QDir(folder).filePath(name), bytes);
}

QString ExportFileNames::uniqueExportFileName(const QString& stem) {
    QString candidate = stem + QStringLiteral(".mm");
    for (int counter = 2; handedOut_.contains(candidate.toLower()); ++counter)
        candidate = stem + QStringLiteral(" (%1).mm").arg(counter);
    handedOut_.insert(candidate.toLower());
    return candidate;
}

QList<ExportFile> buildFreeMindExportFiles(const QList<MapDocument>& documents) {
    QList<ExportFile> files;
    ExportFileNames names;
    for (const MapDocument& document : documents) {
        QList<MapSheet> sheets = document.sheets;
        std::stable_sort(sheets.begin(), sheets.end(),
                         [](const MapSheet& a, const MapSheet& b) { return a.displayOrder < b.displayOrder; });
        for (const MapSheet& sheet : sheets) {
            const QString base =
                document.sheets.size() < 2 ? document.title : document.title + QStringLiteral(" - ") + sheet.title;
            files.append(
                ExportFile{names.uniqueExportFileName(safeFileName(base)), writeFreeplaneSheet(document, sheet.id)});
        }
    }
    return files;
}

QStringList writeExportFiles(const FolderExportTarget& target, const QString& folder, const QList<ExportFile>& files) {
    QStringList failed;
    for (const ExportFile& file : files) {
        try {
            target.writeFile(folder, file.fileName, file.bytes);
        } catch (const Error&) {
            logWarn(QStringLiteral("[backup] a file could not be written"),
                    {ErrorLogField(QStringLiteral("err"), std::current_exception())});
            failed.append(file.fileName);
        }
    }
    return failed;
}

QString exportedMapsNotice(qsizetype mapCount, qsizetype fileCount, const QString& folder,
                           const QStringList& failedNames, const QStringList& sheetlessTitles) {
    QStringList sentences;
    if (failedNames.size() < fileCount)
        sentences << QStringLiteral("Exported ") +
                         (mapCount == 1 ? QStringLiteral("1 map") : QStringLiteral("%1 maps").arg(mapCount)) +
                         QStringLiteral(" to ") + folder;
    else if (failedNames.isEmpty())
        sentences << QStringLiteral("Nothing was exported");
    if (!failedNames.isEmpty())
        sentences << QStringLiteral("Could not write ") + failedNames.join(QStringLiteral(", "));
    if (!sheetlessTitles.isEmpty()) {
        QStringList quoted;
        for (const QString& title : sheetlessTitles)
            quoted << QStringLiteral("\u201C") + title + QStringLiteral("\u201D");
        sentences << QStringLiteral("No sheet to export in ") + quoted.join(QStringLiteral(", "));
    }
    // A plain success reads as the notice always did, without a closing full stop.
    if (sentences.size() == 1 && failedNames.size() < fileCount) return sentences.first();
    return sentences.join(QStringLiteral(". ")) + QLatin1Char('.');
}

}  // namespace tarnwell
