#pragma once
// What the file-reading targets share: a session key for one run and input files in a fresh
// temporary data directory.

#include "app/storage/master_key.h"

#include <QByteArrayView>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <memory>
#include <stdexcept>

namespace tarnwell::fuzz {

// Puts a fixed key in the session slot and empties the slot again at the end.
class SessionKeyScope {
public:
    SessionKeyScope() { setSessionMasterKey(key_); }
    ~SessionKeyScope() { clearSessionMasterKey(); }
    SessionKeyScope(const SessionKeyScope&) = delete;
    SessionKeyScope& operator=(const SessionKeyScope&) = delete;
    const std::shared_ptr<MasterKey>& key() const { return key_; }

private:
    std::shared_ptr<MasterKey> key_ = std::make_shared<MasterKey>(QByteArray(MasterKey::kLength, '\x5a'));
};

// A data directory holding one file with the input as its content.
class DataDirectory {
public:
    DataDirectory(const char* fileName, QByteArrayView content) {
        QFile file(path(fileName));
        if (!directory_.isValid() || !file.open(QIODevice::WriteOnly) || file.write(content.data(), content.size()) != content.size())
            throw std::runtime_error("fuzz: cannot write the input file");
    }
    QString path() const { return directory_.path(); }
    QString path(const char* name) const { return QDir(directory_.path()).filePath(QString::fromLatin1(name)); }
    bool exists(const char* name) const { return QFile::exists(path(name)); }

private:
    QTemporaryDir directory_;
};

}  // namespace tarnwell::fuzz
