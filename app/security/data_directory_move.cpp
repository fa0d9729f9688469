/*
 * Moves the database and the files that belong to it to another folder, or merely switches to a
 * database already there. A move records itself in the source, checks the destination, copies,
 * compares and opens the copy, stores the new location, and deletes the old files last. An error
 * before the location is stored takes the copy back. The journals in the two folders carry the
 * state across a kill: from them completeInterruptedMoveIn tells at the next start whether the
 * copy or the old files have to go.
 */
#include "app/security/data_directory_move.h"

#include "app/core/json.h"
#include "app/core/private_directory.h"
#include "app/core/worker.h"
#include "app/db/cipher_setup.h"
#include "app/db/sqlite_connection.h"
#include "app/logging/error_kinds.h"
#include "app/logging/logger.h"
#include "app/security/database_files.h"
#include "app/security/key_header.h"
#include "app/storage/master_key.h"
#include "app/settings/data_dir_notifier.h"
#include "app/settings/settings_store.h"
#include "app/storage/data_directory.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

namespace tarnwell {

const char kUnopenableDestinationMessage[] =
    "The destination folder holds a database file (tarnwell.db) without its credentials file "
    "(crypto_header.json), so it cannot be opened.";

namespace {

// In the order they are copied. The plaintext backup goes too: left behind, an unencrypted copy
// of the user's maps would stay where the user no longer looks.
const char* const kCarriedFiles[] = {data_files::kDatabase,   data_files::kDatabaseShm, data_files::kDatabaseWal,
                                     kKeyHeaderFileName,      kSettingsEncFileName,     kLegacySettingsFileName,
                                     data_files::kPlainBackup};

// Turns a caught error into the type that MigrationResult holds. An error that is not a migration
// error becomes an unknown one with its text kept. As the result holds a
// DatabaseMigrationException by value, the sizes and the path that describeMigrationError reads
// have to be members of that type.
DatabaseMigrationException captured(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const DatabaseMigrationException& e) {
        return e;
    } catch (...) {
        return UnknownMigrationException(QStringLiteral("Unknown error during migration: ") +
                                         errorText(std::current_exception()));
    }
}

// Runs a step; an error that is not a migration error becomes an unknown one with the prefix.
template <class Step>
auto wrapped(const QString& prefix, Step step) {
    try {
        return step();
    } catch (const DatabaseMigrationException&) {
        // Passed on unchanged, so that a disk-space or size error thrown inside a step keeps its
        // code and numbers, and nested steps do not pile up prefixes.
        throw;
    } catch (...) {
        throw UnknownMigrationException(prefix + errorText(std::current_exception()));
    }
}

void checkSourceDirectory(const QString& current) {
    if (!QFileInfo(current).isDir())
        throw PermissionMigrationException(QStringLiteral("Source directory does not exist: ") + current, current);
    const QDir directory(current);
    if (!directory.isReadable())
        throw PermissionMigrationException(QStringLiteral("Cannot read source directory: ") + current, current);
}

void checkDestinationWritable(const QString& target, FileOperations& files) {
    try {
        if (!makePrivateDirectory(target)) throw FileOperationException(QStringLiteral("cannot create ") + target);
        // completeInterruptedMoveIn finds a probe left by a kill through the prefix
        // .migration_test_, so the two places must agree on it. The time in milliseconds keeps the
        // name apart from earlier probes.
        const QString probe =
            pathIn(target, QStringLiteral(".migration_test_") + QString::number(QDateTime::currentMSecsSinceEpoch()));
        files.writeDurably(probe, QByteArrayLiteral("test"));
        files.removeIfPresent(probe);
    } catch (...) {
        throw PermissionMigrationException(QStringLiteral("Cannot write to destination directory: ") + target, target);
    }
}

void checkSourceNotLocked(const QString& current, FileOperations& files) {
    // Without a WAL or shared-memory file there is no sign of a connection, and the check ends
    // here. Their presence alone does not refuse the move, as they are carried along with the
    // database; it is refused when the size of the database cannot be read either.
    if (!files.exists(pathIn(current, QString::fromLatin1(data_files::kDatabaseWal))) &&
        !files.exists(pathIn(current, QString::fromLatin1(data_files::kDatabaseShm))))
        return;
    try {
        files.fileSize(pathIn(current, QString::fromLatin1(data_files::kDatabase)));
    } catch (...) {
        throw LockedSourceMigrationException(QStringLiteral("Database appears to be locked or in use"));
    }
}

void checkDatabaseAt(const QString& directory, FileOperations& files) {
    // The missing-file error is a migration error and so reaches the caller without the prefix; a
    // failing fileSize gets it.
    wrapped(QStringLiteral("Cannot access database at new location: "), [&] {
        const QString path = pathIn(directory, QString::fromLatin1(data_files::kDatabase));
        if (!files.exists(path))
            throw UnknownMigrationException(QStringLiteral("Database file not found at new location after migration"));
        return files.fileSize(path);
    });
}

void checkFreeSpace(const QString& current, const QString& target, const QStringList& names, FileOperations& files) {
    qint64 required = 0;
    // The names must be those of files present in the source, which the caller has checked. Files
    // at the destination that the copy would replace are not counted as free space.
    for (const QString& name : names) required += files.fileSize(pathIn(current, name));
    const qint64 available = files.freeBytes(target);
    // A destination with exactly the bytes needed passes.
    if (required > available)
        throw DiskSpaceMigrationException(QStringLiteral("Insufficient disk space at destination"), required,
                                          available);
}

// Copies into the destination; `written` names every file the copy may have created there.
QStringList copyDatabaseFiles(const QString& current, const QString& target, const QStringList& names,
                              QStringList& written, FileOperations& files) {
    return wrapped(QStringLiteral("Error copying files: "), [&] {
        QStringList copied;
        for (const QString& name : names) {
            // Noted before the copy starts: one that fails half-way may leave a partial file, and
            // removeCopies has to know its name.
            written << name;
            try {
                files.copy(pathIn(current, name), pathIn(target, name));
            } catch (const FileOperationException& e) {
                // A full disk is told from other failures by the text of the message alone. The
                // others go on to wrapped, which adds the prefix.
                if (!e.message().contains(QLatin1String("No space left"))) throw;
                // Stays 0 when the free space cannot be read, so that the second failure does not
                // hide the first.
                qint64 available = 0;
                try {
                    available = files.freeBytes(target);
                } catch (const std::exception&) {
                }
                // The required size given here is that of the file that did not fit, whereas
                // checkFreeSpace reports the sum of the whole set.
                throw DiskSpaceMigrationException(QStringLiteral("Insufficient disk space at destination"),
                                                  files.fileSize(pathIn(current, name)), available);
            }
            copied << name;
        }
        // A failed copy throws, so this is reached with nothing copied only when the list of names
        // was empty.
        if (copied.isEmpty())
            throw UnknownMigrationException(QStringLiteral("No files were copied; source database not found"));
        return copied;
    });
}

void verifyCopiedSizes(const QString& current, const QString& target, const QStringList& copied,
                       FileOperations& files) {
    wrapped(QStringLiteral("Integrity verification failed: "), [&] {
        for (const QString& name : copied) {
            // The source is measured again after the copy, so a file that grew or shrank meanwhile
            // is noticed too. Lengths are all that is compared; whether the database can be opened
            // is left to steps.proveReadable.
            const qint64 source = files.fileSize(pathIn(current, name));
            const qint64 copy = files.fileSize(pathIn(target, name));
            if (source != copy)
                throw SizeMismatchMigrationException(
                    QStringLiteral("File size mismatch for ") + name + QStringLiteral(" after copy"), source, copy);
        }
    });
}

// False when a file stayed.
bool deleteOldFiles(const QString& current, const QStringList& copied, FileOperations& files) {
    for (const QString& name : copied) {
        try {
            // The first failure ends the loop. The caller then keeps both journals, and the next
            // start in the new directory deletes the rest.
            files.removeIfPresent(pathIn(current, name));
        } catch (...) {
            logWarn(QStringLiteral("[migrate] old files left behind"),
                    {LogPathField(QStringLiteral("in"), current),
                     ErrorLogField(QStringLiteral("err"), std::current_exception())});
            return false;
        }
    }
    return true;
}

// A failed move takes back what it wrote, so that a retry never finds a half copy and switches to
// it. False when a file stayed.
bool removeCopies(const QString& target, const QStringList& written, FileOperations& files) {
    // Unlike deleteOldFiles this goes on after a failure, so that as little as possible of the
    // copy stays behind.
    bool all = true;
    for (const QString& name : written) {
        try {
            files.removeIfPresent(pathIn(target, name));
        } catch (...) {
            all = false;
            logWarn(QStringLiteral("[migrate] partial copy left at the destination"),
                    {LogPathField(QStringLiteral("in"), target),
                     ErrorLogField(QStringLiteral("err"), std::current_exception())});
        }
    }
    return all;
}

// What a folder records about a move. The source and the destination each get one with the same
// two paths, but only the destination's is ever marked proven; the source's is written once,
// before the destination is touched.
struct MoveJournal {
    QString from;
    QString to;
    // The copy at the destination was compared and opened: the switch may follow.
    bool proven = false;

    bool sameMoveAs(const MoveJournal& other) const {
        // Leaves `proven` out, as the two journals of one move differ in it once the copy has been
        // opened.
        return isSameDirectory(from, other.from) && isSameDirectory(to, other.to);
    }
};

QString journalIn(const QString& directory) { return pathIn(directory, QString::fromLatin1(kMoveJournalFileName)); }

void writeJournal(const QString& directory, const MoveJournal& journal, FileOperations& files) {
    const OrderedJson json = {{"from", toUtf8(journal.from)}, {"to", toUtf8(journal.to)}, {"proven", journal.proven}};
    // Written durably because it has to outlast a kill: the files that follow can be told from
    // foreign ones only by it.
    files.writeDurably(journalIn(directory), QByteArray::fromStdString(compactJson(json)));
}

// None when there is no journal. One that cannot be read names no directory anyone could act on.
std::optional<MoveJournal> readJournal(const QString& directory, FileOperations& files) {
    if (!files.exists(journalIn(directory))) return std::nullopt;
    try {
        const OrderedJson json = parseJson(files.readAll(journalIn(directory)).toStdString(), 2);
        MoveJournal journal;
        journal.from = fromUtf8(json.at("from").get<std::string>());
        journal.to = fromUtf8(json.at("to").get<std::string>());
        // A journal without the field counts as unproven, the reading under which the source's
        // data files are not deleted.
        journal.proven = json.value("proven", false);
        // With an empty path the journal is treated like an unreadable one, so that no file is
        // looked for in a place it does not name.
        if (journal.from.isEmpty() || journal.to.isEmpty()) return std::nullopt;
        return journal;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Deletes the named files of the directory where present; gives the names deleted.
QStringList removePresent(const QString& directory, const QStringList& names, FileOperations& files) {
    QStringList removed;
    for (const QString& name : names) {
        const QString path = pathIn(directory, name);
        if (!files.exists(path)) continue;
        // A failure is thrown on rather than skipped: completeInterruptedMoveIn then stops before
        // it removes its own journal, and the next start tries again.
        files.removeIfPresent(path);
        removed << name;
    }
    return removed;
}

void removeLeftoverProbe(const QString& directory, const QString& name, FileOperations& files) {
    files.removeIfPresent(pathIn(directory, name));
    logEvent(QStringLiteral("[migrate] removed the write probe of an interrupted move"), LogLevel::info,
             {LogPathField(QStringLiteral("in"), directory), IdLogField(QStringLiteral("file"), name)});
}

QStringList carriedFileNames() {
    QStringList names;
    for (const char* name : kCarriedFiles) names << QString::fromLatin1(name);
    return names;
}

// The first one named tells the next start where the other is, so it goes first; when it stays,
// so does the other, and the next start finishes the job.
void removeJournals(const QString& first, const QString& second, FileOperations& files) {
    for (const QString& directory : {first, second}) {
        try {
            files.removeIfPresent(journalIn(directory));
        } catch (...) {
            logWarn(QStringLiteral("[migrate] the journal of a move was not removed"),
                    {LogPathField(QStringLiteral("in"), directory),
                     ErrorLogField(QStringLiteral("err"), std::current_exception())});
            return;
        }
    }
}

// The checks of a move, in two halves: the journal is written between them, before the first file
// appears at the destination (the probe of its writability).
void validateMoveSource(const QString& current, const QString& target, FileOperations& files) {
    checkSourceDirectory(current);
    if (!files.exists(pathIn(current, QString::fromLatin1(data_files::kDatabase))))
        throw UnknownMigrationException(QStringLiteral("Source database not found at ") + current);
    // With one folder as both, deleting the old files or taking back the copy would hit the source
    // itself. This is found before the journal is written.
    if (isSameDirectory(current, target))
        throw UnknownMigrationException(QStringLiteral("Source and destination paths are identical"));
}

void validateMoveDestination(const QString& current, const QString& target, FileOperations& files) {
    checkDestinationWritable(target, files);
    checkSourceNotLocked(current, files);
}

// Builds the result of a failed move, called once the take-back has been tried. The log gets the
// original error, the result the one that captured makes of it.
MigrationResult failed(std::exception_ptr error) {
    logError(QStringLiteral("[migrate] moving the database failed"), error);
    MigrationResult result;
    result.error = captured(error);
    result.rollbackPerformed = true;
    return result;
}

}  // namespace

// Opens the database in the folder with the session key and has SQLite check it, on a worker
// thread. It ends normally only when the answer is "ok"; a missing or already destroyed session
// key throws before the worker starts.
QCoro::Task<> proveDatabaseReadableIn(QString directory) {
    const auto live = sessionMasterKey();
    if (!live || live->destroyed()) throw StateError(QStringLiteral("No session key to open the database with"));
    // The worker reads its own copy: the session key may be wiped meanwhile.
    auto key = std::make_shared<MasterKey>(QByteArray(live->bytes()));
    auto proving = runOnWorker([directory, key] {
        const QString path = pathIn(directory, QString::fromLatin1(data_files::kDatabase));
        if (!QFileInfo::exists(path)) throw FileOperationException(QStringLiteral("No database at ") + path);
        SqliteConnection connection(path);
        // An encrypted database cannot be read before its key is set, so this has to come before
        // the first query.
        keyDatabaseConnection(connection, key);
        // Reads and authenticates every page, not only the first.
        const auto rows = connection.query(QStringLiteral("PRAGMA quick_check"));
        // quick_check answers with the single text "ok" or with rows that describe problems. No
        // rows, or a first cell that is not text, counts as a failure too.
        const QString* answer = rows.isEmpty() ? nullptr : std::get_if<QString>(&rows.first().first());
        if (!answer || *answer != QLatin1String("ok"))
            throw StateError(QStringLiteral("The copied database did not pass its check"));
    });
    co_await std::move(proving);
}

// Tells what a switch to the folder would find, without opening the database. A plaintext database
// needs no credentials, and for an encrypted one the presence of the key header is enough here. A
// database that has neither is reported as unopenable.
DestinationContent destinationContentOf(const QString& target, FileOperations& files) {
    const QString database = pathIn(target, QString::fromLatin1(data_files::kDatabase));
    if (!files.exists(database)) return DestinationContent::noDatabase;
    if (isPlaintextDatabase(database) || files.exists(pathIn(target, QString::fromLatin1(kKeyHeaderFileName))))
        return DestinationContent::database;
    return DestinationContent::unopenableDatabase;
}

// The side of the journal on which `directory` stands decides what goes. On the source side it is
// the copy; on the destination side it is the old files if the copy was proven, and otherwise the
// copy itself. An error is logged and leaves the journal of `directory` in place, so the work is
// taken up again at the next start.
void completeInterruptedMoveIn(const QString& directory, FileOperations& files) {
    if (!files.exists(journalIn(directory))) return;
    try {
        const std::optional<MoveJournal> journal = readJournal(directory, files);
        // A folder out of reach (a drive not plugged in) is looked at again at the next start.
        if (journal && !QFileInfo(isSameDirectory(directory, journal->from) ? journal->to : journal->from).isDir())
            return;
        if (journal && isSameDirectory(directory, journal->from)) {
            // The switch never happened: the copy at the destination is of no use.
            const std::optional<MoveJournal> there = readJournal(journal->to, files);
            // The probe is written before the destination gets its journal, so it is looked for
            // without asking for one there. Its name starts with a dot, which is why hidden files
            // have to be listed.
            for (const QString& probe :
                 QDir(journal->to).entryList({QStringLiteral(".migration_test_*")}, QDir::Files | QDir::Hidden))
                removeLeftoverProbe(journal->to, probe, files);
            // A database that was already at the destination gets no journal from the move, so a
            // missing journal, or one of another move, means that the files there are not this
            // move's to delete.
            if (there && there->sameMoveAs(*journal) &&
                // Of no use only while the folder it came from still holds the data whole.
                destinationContentOf(journal->from, files) == DestinationContent::database) {
                // The journal does not list which files were copied, so all the names a move can
                // carry are looked for.
                const QStringList removed = removePresent(journal->to, carriedFileNames(), files);
                // Removed after the files: a kill in between leaves the journal, which still marks
                // the remaining files as part of the unfinished copy.
                files.removeIfPresent(journalIn(journal->to));
                logEvent(QStringLiteral("[migrate] removed the unfinished copy of an interrupted move"), LogLevel::info,
                         {LogPathField(QStringLiteral("in"), journal->to),
                          LogIdListField(QStringLiteral("files"), removed)});
            }
        } else if (journal && isSameDirectory(directory, journal->to)) {
            const std::optional<MoveJournal> source = readJournal(journal->from, files);
            // The old folder may have been put to another use since. Without a journal of this
            // same move its files stay, even when the copy here is proven.
            const bool sourceOfThisMove = source && source->sameMoveAs(*journal);
            if (journal->proven) {
                // The proven copy is in force: the old files go, as the move would have done.
                if (sourceOfThisMove) {
                    const QStringList removed = removePresent(journal->from, carriedFileNames(), files);
                    // As above, the journal goes after the files, since without it a later start
                    // would no longer take the rest for old files of this move.
                    files.removeIfPresent(journalIn(journal->from));
                    logEvent(QStringLiteral("[migrate] removed the old files of a finished move"), LogLevel::info,
                             {LogPathField(QStringLiteral("in"), journal->from),
                              LogIdListField(QStringLiteral("files"), removed)});
                }
            } else if (destinationContentOf(journal->from, files) == DestinationContent::database) {
                // An unproven copy, chosen by hand: the data is whole where it came from.
                const QStringList removed = removePresent(directory, carriedFileNames(), files);
                if (sourceOfThisMove) files.removeIfPresent(journalIn(journal->from));
                logEvent(QStringLiteral("[migrate] removed the unfinished copy of an interrupted move"), LogLevel::info,
                         {LogPathField(QStringLiteral("in"), directory),
                          LogIdListField(QStringLiteral("files"), removed)});
            }
        }
        // Last, so that a kill or an error further up leaves it for another try. A journal that
        // cannot be read also ends here, with no other file touched.
        files.removeIfPresent(journalIn(directory));
    } catch (...) {
        logWarn(QStringLiteral("[migrate] what an interrupted move left was not all removed"),
                {LogPathField(QStringLiteral("in"), directory),
                 ErrorLogField(QStringLiteral("err"), std::current_exception())});
    }
}

// Goes one of two ways after the checks: a usable database at the destination is switched to as it
// is, and otherwise the source's files are copied there. An empty `current` stands for the
// directory the notifier holds. Errors of the steps come back in the result, after the copy has
// been taken back.
QCoro::Task<MigrationResult> moveDataDirectory(std::shared_ptr<DataDirNotifier> notifier, QString target,
                                               QString current, DataMoveSteps steps,
                                               UnopenableDestination unopenable) {
    FileOperations& files = *steps.files;
    if (current.isEmpty()) current = notifier->state();
    if (current.isEmpty()) {
        MigrationResult result;
        result.error = UnknownMigrationException(QStringLiteral("No current data directory set"));
        co_return result;
    }
    // Kept apart from `current`, which the caller may have set to another folder: what a failed
    // move has to restore is the stored value.
    const QString previousOverride = notifier->state();
    MigrationResult result;
    result.newDbPath = pathIn(target, QString::fromLatin1(data_files::kDatabase));
    QStringList written;
    QStringList copied;
    bool journaled = false;
    MoveJournal journal{current, target};
    std::exception_ptr error;
    try {
        // Nothing has been written until this has passed. A failure here leaves `written` empty
        // and `journaled` false, so the take-back removes nothing.
        validateMoveSource(current, target, files);
        // From here a kill leaves files that the next start must find.
        wrapped(QStringLiteral("Cannot record the move in the source directory: "), [&] {
            // Set before the write, as a write that fails may still have left a journal that has
            // to be removed.
            journaled = true;
            writeJournal(current, journal, files);
        });
        validateMoveDestination(current, target, files);
        const DestinationContent found = wrapped(QStringLiteral("Failed to prepare destination directory: "), [&] {
            if (!makePrivateDirectory(target)) throw FileOperationException(QStringLiteral("cannot create ") + target);
            return destinationContentOf(target, files);
        });
        // With the other choice the move goes on to the copying branch, as it does for a
        // destination without a database.
        if (found == DestinationContent::unopenableDatabase && unopenable == UnopenableDestination::refuse)
            throw UnknownMigrationException(QString::fromUtf8(kUnopenableDestinationMessage));
        if (found == DestinationContent::database) {
            checkDatabaseAt(target, files);
            // Nothing is copied in this case. `written` stays empty, so a later error does not
            // delete the database that was already at the destination.
            result.switched = true;
        } else {
            QStringList names;
            for (const char* name : kCarriedFiles)
                if (files.exists(pathIn(current, QString::fromLatin1(name)))) names << QString::fromLatin1(name);
            // Checked before the destination gets its journal or a file, so a disk known to be too
            // small is not filled first.
            wrapped(QStringLiteral("Error copying files: "), [&] { checkFreeSpace(current, target, names, files); });
            // Has to be there before the first copied file: after a kill, it is what lets the next
            // start recognise the files as an unfinished copy.
            wrapped(QStringLiteral("Error copying files: "), [&] { writeJournal(target, journal, files); });
            // `written` is filled by reference, so it names the files begun even when this throws
            // and `copied` stays empty.
            copied = copyDatabaseFiles(current, target, names, written, files);
            verifyCopiedSizes(current, target, copied, files);
            checkDatabaseAt(target, files);
            // Has a handler of its own because the step must be awaited in this coroutine, which a
            // plain lambda passed to wrapped cannot do.
            try {
                auto proving = steps.proveReadable(target);
                co_await std::move(proving);
            } catch (...) {
                throw UnknownMigrationException(QStringLiteral("Cannot access database at new location: ") +
                                                errorText(std::current_exception()));
            }
            // Recorded before the switch. If a kill came after the switch and the journal still
            // said unproven, the next start would delete the copy now in force as long as the
            // source held its database; marked proven, it deletes the old files instead. A kill
            // before the switch still removes the copy, as the source side does not ask for the
            // mark.
            journal.proven = true;
            wrapped(QStringLiteral("Error copying files: "), [&] { writeJournal(target, journal, files); });
            result.movedPlainBackup = copied.contains(QString::fromLatin1(data_files::kPlainBackup));
        }
        // The preference points to the new directory before anything old is deleted.
        auto switching = notifier->set(target);
        co_await std::move(switching);
        // A switched-to database may turn out to want what it lacks: the start pages offer the way back.
        try {
            auto remembering = rememberPreviousDataDirectory(current);
            co_await std::move(remembering);
        } catch (...) {
            logWarn(QStringLiteral("[migrate] the previous location was not remembered"),
                    {ErrorLogField(QStringLiteral("err"), std::current_exception())});
        }
    } catch (...) {
        // Kept for after the block, since C++ does not allow co_await inside a handler and the
        // take-back may have to store the old location again.
        error = std::current_exception();
    }
    if (error) {
        if (journal.proven) {
            // A kill while the copy is taken back must not leave it looking proven.
            journal.proven = false;
            try {
                writeJournal(target, journal, files);
            } catch (...) {
                // When the mark cannot be rewritten the journal itself goes, as without one the
                // copy cannot be read as proven.
                files.removeIfPresent(journalIn(target));
            }
        }
        // The destination's journal goes first: while the source's stays, the next start there
        // takes away what is left of the copy.
        if (removeCopies(target, written, files) && journaled) removeJournals(target, current, files);
        // A preference write that failed half-way is put back, so the old directory stays in force.
        if (notifier->state() != previousOverride) {
            try {
                auto restoring = notifier->set(previousOverride);
                co_await std::move(restoring);
            } catch (...) {
                // Only logged, so that the result still carries the error that made the move fail.
                logError(QStringLiteral("[migrate] the previous location could not be stored again"),
                         std::current_exception());
            }
        }
        co_return failed(error);
    }
    if (result.switched) {
        // The old directory's files are not duplicates of what is now in force, so they stay and
        // just the journals go.
        removeJournals(current, target, files);
    } else {
        // While the destination's journal stays, the next start there deletes the old files left.
        if (deleteOldFiles(current, copied, files)) removeJournals(current, target, files);
        logEvent(QStringLiteral("[migrate] database moved"), LogLevel::info,
                 {LogPathField(QStringLiteral("to"), target)});
    }
    // Old files left behind do not make the move a failure, as the new directory is already in
    // force by now.
    result.success = true;
    co_return result;
}

// Gives a size for messages in steps of 1024, with one decimal from 1024 bytes on: 1023 gives
// "1023 B", and 1536 gives "1.5 KB".
QString formatByteSize(qint64 bytes) {
    // The stated return type matters where Qt's string builder is switched on: a deduced one would
    // be an expression that still refers to temporaries gone by the time it is read.
    const auto scaled = [bytes](double unit, const char* suffix) -> QString {
        return QString::number(double(bytes) / unit, 'f', 1) + QLatin1Char(' ') + QLatin1String(suffix);
    };
    if (bytes < 1024) return QString::number(bytes) + QStringLiteral(" B");
    if (bytes < 1048576) return scaled(1024.0, "KB");
    if (bytes < 1073741824) return scaled(1048576.0, "MB");
    return scaled(1073741824.0, "GB");
}

// Makes the text shown for a failed move. A size the error does not carry is shown as "0 B" and a
// missing path as nothing, so an incompletely filled error still gives a message.
QString describeMigrationError(const std::optional<DatabaseMigrationException>& error) {
    if (!error) return QStringLiteral("Unknown error");
    switch (error->code()) {
        case MigrationErrorCode::diskFull:
            return QStringLiteral("Not enough disk space. Required: ") +
                   formatByteSize(error->requiredBytes.value_or(0)) + QStringLiteral(", Available: ") +
                   formatByteSize(error->availableBytes.value_or(0));
        case MigrationErrorCode::permissionDenied:
            return QStringLiteral("Permission denied: Cannot access ") + error->path.value_or(QString());
        case MigrationErrorCode::sourceDatabaseLocked:
            return QStringLiteral("Database is currently in use. Please close the app and try again.");
        case MigrationErrorCode::databaseCorruption:
            return QStringLiteral("File size mismatch after copy. Source: ") +
                   formatByteSize(error->sourceFileSize.value_or(0)) + QStringLiteral(", Copied: ") +
                   formatByteSize(error->copiedFileSize.value_or(0));
        default:
            // Other errors were given their whole text, prefix included, where they were thrown.
            return error->message();
    }
}

}  // namespace tarnwell
