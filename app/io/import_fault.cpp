/*
 * Sorts a caught error into an ImportFault, finds its place in the file and gives the words for
 * it. Both lookups rethrow the stored exception and let the catch clauses choose by type, so the
 * pointer must hold an exception: rethrowing a null one is undefined.
 */
#include "app/io/import_fault.h"

#include <stdexcept>

namespace tarnwell {

ImportFault importFaultOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const MapFileError& e) {
        // The readers' own error already carries its fault; the clauses below derive one from the
        // type alone.
        return e.fault();
    } catch (const FileSystemException&) {
        return ImportFault::unreadable;
    } catch (const std::out_of_range&) {
        return ImportFault::dateOutOfRange;
    } catch (...) {
        return ImportFault::unexpected;
    }
}

qsizetype importFaultOffset(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const FormatException& e) {
        // Takes in MapFileError as well, which derives from FormatException and has the offset -1
        // unless its thrower gave one.
        return e.offset();
    } catch (...) {
        return -1;
    }
}

QString importFaultText(ImportFault fault) {
    switch (fault) {
    case ImportFault::tooLarge: return QStringLiteral("larger than 256 MiB");
    case ImportFault::notUtf8: return QStringLiteral("not UTF-8 text");
    case ImportFault::notXml: return QStringLiteral("not well-formed XML");
    case ImportFault::doctype: return QStringLiteral("a DOCTYPE, which is not accepted");
    case ImportFault::tooDeep: return QStringLiteral("nested too deep");
    case ImportFault::noRootNode: return QStringLiteral("no root node");
    case ImportFault::notArchive: return QStringLiteral("not a readable XMind archive");
    case ImportFault::entrySizeMismatch: return QStringLiteral("an archive entry larger than the archive states");
    case ImportFault::passwordProtected: return QStringLiteral("password-protected");
    case ImportFault::noContent: return QStringLiteral("no map in the archive");
    case ImportFault::notJson: return QStringLiteral("not valid JSON");
    case ImportFault::placeholder: return QStringLiteral("only XMind's warning page");
    case ImportFault::dateOutOfRange: return QStringLiteral("a date out of range");
    case ImportFault::unreadable: return QStringLiteral("could not be read");
    case ImportFault::unsupported: return QStringLiteral("unsupported format");
    case ImportFault::unexpected: return QStringLiteral("an unexpected error");
    }
    // Reached only by a value outside the enum, as each enumerator returns above.
    return {};
}

}  // namespace tarnwell
