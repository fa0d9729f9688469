#pragma once
// The failures of reading and writing share files, told apart by type. Container failures end in
// "File"; payload failures do not; ShareTooLarge belongs to both.

#include "app/core/errors.h"

namespace tarnwell {

class ShareError : public Error {
public:
    using Error::Error;
    virtual const char* typeName() const = 0;
    // The type name, then ": " and the message when there is one.
    QString text() const {
        const QString type = QString::fromLatin1(typeName());
        return message().isEmpty() ? type : type + QStringLiteral(": ") + message();
    }
};

#define TW_SHARE_ERROR(Name)                                         \
    class Name : public ShareError {                                 \
    public:                                                          \
        using ShareError::ShareError;                                \
        const char* typeName() const override { return #Name; }      \
    };

TW_SHARE_ERROR(ShareTooLarge)
TW_SHARE_ERROR(ShareMalformed)
TW_SHARE_ERROR(ShareUnsupported)
TW_SHARE_ERROR(ShareMalformedFile)
TW_SHARE_ERROR(ShareUnsupportedFile)
#undef TW_SHARE_ERROR

// The file does not start like a share file.
class ShareNotAShareFile : public ShareError {
public:
    ShareNotAShareFile() : ShareError(QString()) {}
    const char* typeName() const override { return "ShareNotAShareFile"; }
};

// The tag did not verify: a wrong password or key file, or a changed byte anywhere after the magic.
class ShareWrongCredentials : public ShareError {
public:
    ShareWrongCredentials() : ShareError(QString()) {}
    const char* typeName() const override { return "ShareWrongCredentials"; }
};

}  // namespace tarnwell
