#pragma once
// Why a chosen file was not imported, in a few words for the notice and by name for the log.

#include "app/core/errors.h"
#include "app/model/model_enums.h"

#include <QString>

#include <exception>

namespace tarnwell {

enum class ImportFault {
    tooLarge,
    notUtf8,
    notXml,
    doctype,
    tooDeep,
    noRootNode,
    notArchive,
    entrySizeMismatch,
    passwordProtected,
    noContent,
    notJson,
    placeholder,
    dateOutOfRange,
    unreadable,
    unsupported,
    unexpected
};
TW_ENUM_TABLE(ImportFault, {ImportFault::tooLarge, "tooLarge"}, {ImportFault::notUtf8, "notUtf8"},
              {ImportFault::notXml, "notXml"}, {ImportFault::doctype, "doctype"}, {ImportFault::tooDeep, "tooDeep"},
              {ImportFault::noRootNode, "noRootNode"}, {ImportFault::notArchive, "notArchive"},
              {ImportFault::entrySizeMismatch, "entrySizeMismatch"},
              {ImportFault::passwordProtected, "passwordProtected"},
              {ImportFault::noContent, "noContent"}, {ImportFault::notJson, "notJson"},
              {ImportFault::placeholder, "placeholder"}, {ImportFault::dateOutOfRange, "dateOutOfRange"},
              {ImportFault::unreadable, "unreadable"}, {ImportFault::unsupported, "unsupported"},
              {ImportFault::unexpected, "unexpected"})

// A mind-map file the readers refuse, with what is wrong with it.
class MapFileError : public FormatException {
public:
    MapFileError(ImportFault fault, const QString& message, qsizetype offset = -1)
        : FormatException(message, offset), fault_(fault) {}
    ImportFault fault() const { return fault_; }

private:
    ImportFault fault_;
};

// The fault of a file that failed to import.
ImportFault importFaultOf(const std::exception_ptr& error);
// The byte of the file where the fault is, or -1 when it is not known.
qsizetype importFaultOffset(const std::exception_ptr& error);
// "not well-formed XML": the words the notice gives after the file's name.
QString importFaultText(ImportFault fault);

}  // namespace tarnwell
