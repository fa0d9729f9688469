/*
 * Reads the file paths a node cites, checks that each still lies in the project folder, shortens
 * paths for display and opens a file on request. Opening first runs the check, then judges the
 * resolved name, then asks the system for the file or its folder. A refusal or failure ends as a
 * problem text for the entry, kept only while the section is shown.
 */
#include "app/analysis/project/evidence_files.h"

#include "app/core/errors.h"
#include "app/core/json.h"
#include "app/logging/logger.h"

namespace tarnwell {

namespace {

const QString kEllipsis = QStringLiteral("…");

QString middleEllipsis(const QString& text, qsizetype budget) {
    if (budget >= text.size() || budget < 3) return text;
    // The ellipsis takes one character and an odd remainder goes to the tail: "abcdefghij" with
    // budget 6 becomes "ab…hij".
    const qsizetype head = (budget - 1) / 2;
    return text.left(head) + kEllipsis + text.right(budget - 1 - head);
}

QString lastSegment(const QString& path) {
    // Without a separator cut is -1, so the whole text is returned.
    const qsizetype cut = std::max(path.lastIndexOf(u'/'), path.lastIndexOf(u'\\'));
    return path.mid(cut + 1);
}

}  // namespace

QStringList parseEvidenceList(const std::optional<QString>& attribute) {
    QStringList paths;
    if (!attribute || attribute->isEmpty()) return paths;
    OrderedJson list;
    try {
        list = parseJson(toUtf8(*attribute));
    } catch (const std::exception&) {
        return paths;
    }
    if (!list.is_array()) return paths;
    // Unusable items are skipped one by one: ["src/a.cpp", 3, " "] yields just src/a.cpp.
    for (const OrderedJson& item : list)
        if (item.is_string()) {
            const QString path = fromUtf8(item.get<std::string>());
            if (!path.trimmed().isEmpty()) paths << path;
        }
    return paths;
}

QString name(EvidenceFileState state) {
    switch (state) {
    case EvidenceFileState::present: return QStringLiteral("present");
    case EvidenceFileState::missing: return QStringLiteral("missing");
    case EvidenceFileState::outside: return QStringLiteral("outside");
    }
    return {};
}

QCoro::Task<EvidenceFileState> checkEvidenceFile(std::shared_ptr<ProjectFileSystem> fileSystem, QString root,
                                                 QString path) {
    std::optional<EvidenceFileState> state;
    try {
        if (co_await fileSystem->typeOf(path) == FsKind::missing) {
            state = EvidenceFileState::missing;
        } else {
            QString realRoot = co_await fileSystem->resolve(root);
            // The closing slash stops a sibling from matching: /p/app2/x starts with /p/app but
            // not with /p/app/. The root itself therefore counts as outside.
            if (!realRoot.endsWith(u'/')) realRoot += u'/';
            const QString realFile = co_await fileSystem->resolve(path);
            state = realFile.startsWith(realRoot) ? EvidenceFileState::present : EvidenceFileState::outside;
        }
    } catch (const FileSystemException&) {
        // A root or file that fails to resolve is reported like a deleted one; other exception
        // types pass to the caller.
        state = EvidenceFileState::missing;
    }
    co_return *state;
}

QString shortenPath(const QString& path, const QString& home, qsizetype budget) {
    QString text = path;
    QString trimmedHome = home;
    if (trimmedHome.endsWith(u'/') || trimmedHome.endsWith(u'\\')) trimmedHome.chop(1);
    // Homes under four characters, such as "/", are not abbreviated. The rest must be empty or
    // start with a separator, so home /home/u leaves /home/user2/x alone.
    if (trimmedHome.size() >= 4 && text.startsWith(trimmedHome)) {
        const QString rest = text.mid(trimmedHome.size());
        if (rest.isEmpty())
            text = QStringLiteral("~");
        else if (rest.startsWith(u'/') || rest.startsWith(u'\\'))
            text = u'~' + rest;
    }
    if (budget >= text.size()) return text;

    const QChar separator = text.contains(u'\\') && !text.contains(u'/') ? u'\\' : u'/';
    const QStringList parts = text.split(separator);
    if (parts.size() >= 4) {
        const QString& first = parts.first();
        QString tail = parts.last();
        // Grows the tail leftwards while it fits; the 3 stands for two separators and the
        // ellipsis. With budget 20, ~/work/src/app/main.cpp becomes ~/…/src/app/main.cpp, exactly
        // 20 characters, as adding "work" would need 25.
        for (qsizetype i = parts.size() - 2; i >= 1; --i) {
            const QString longer = parts[i] + separator + tail;
            if (first.size() + longer.size() + 3 > budget) break;
            tail = longer;
        }
        const QString candidate = first + separator + kEllipsis + separator + tail;
        if (candidate.size() <= budget) return candidate;
        text = candidate;
    }
    return middleEllipsis(text, budget);
}

QCoro::Task<> EvidenceSectionState::open(QString entry, QString projectFolder, EvidenceFile file) {
    // The section may go away during any wait: keep what is needed, touch notes only while shown.
    const auto shown = shown_;
    // Copied into the coroutine because this object may be gone after a wait. Destruction does not
    // clear the shown flag, so the owner must call hide() first.
    const EvidenceOpenSeams seams = seams_;
    const EvidenceFileState state = co_await seams.check(projectFolder, file.absolutePath);
    if (!*shown) co_return;
    if (state == EvidenceFileState::missing) {
        problems_[entry] = QStringLiteral("This file is no longer in the project folder.");
        co_return;
    }
    if (state == EvidenceFileState::outside) {
        problems_[entry] = QStringLiteral("This file leads outside the project folder, so it is not opened.");
        co_return;
    }
    bool opened = false;
    try {
        // The entry's name may be harmless while it links to a script; judge the real file too.
        bool reveal = file.revealInstead;
        // Links are resolved only when the file is not already marked for revealing.
        if (!reveal)
            reveal = isRiskyToOpen(lastSegment(co_await seams.realPath(file.absolutePath)), seams.pythonRule,
                                   seams.windowsRule);
        QUrl target = QUrl::fromLocalFile(file.absolutePath);
        if (reveal) {
            QString folder = file.revealFolder;
            if (!folder.endsWith(u'/')) folder += u'/';
            target = QUrl::fromLocalFile(folder);
        }
        opened = co_await seams.openUrl(target);
    } catch (const std::exception&) {
        logWarn(QStringLiteral("[code-analysis] an evidence file could not be opened"),
                {ErrorLogField(QStringLiteral("err"), std::current_exception()),
                 LogPathField(QStringLiteral("file"), file.absolutePath)});
    }
    if (opened) {
        if (*shown) problems_.remove(entry);
        co_return;
    }
    // Reached both when nothing opened the target and when resolving or opening threw. The path is
    // copied even if the section was hidden meanwhile; only the message depends on it.
    seams.copyToClipboard(file.absolutePath);
    if (*shown) problems_[entry] = QStringLiteral("Nothing on this system opened the file. Its path was copied instead.");
}

}  // namespace tarnwell
