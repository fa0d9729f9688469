#pragma once
// Real file operations that fail on the n-th changing call (write, rename, copy or delete), so a
// test can interrupt a sequence between any two of its steps.

#include "app/storage/file_operations.h"

#include <QStringList>

namespace tarnwell::test {

class FaultyFiles : public FileOperations {
public:
    explicit FaultyFiles(int failAt = -1) : failAt_(failAt) {}

    void writeDurably(const QString& path, const QByteArray& bytes) override {
        step(QStringLiteral("write ") + path);
        FileOperations::writeDurably(path, bytes);
    }
    void rename(const QString& from, const QString& to) override {
        step(QStringLiteral("rename ") + from + QStringLiteral(" -> ") + to);
        FileOperations::rename(from, to);
    }
    void copy(const QString& from, const QString& to) override {
        step(QStringLiteral("copy ") + from + QStringLiteral(" -> ") + to);
        FileOperations::copy(from, to);
    }
    void removeIfPresent(const QString& path) override {
        step(QStringLiteral("remove ") + path);
        FileOperations::removeIfPresent(path);
    }

    // The changing calls made so far, failed one included.
    const QStringList& steps() const { return steps_; }

private:
    void step(const QString& what) {
        const bool fail = steps_.size() == failAt_;
        steps_ << what;
        if (fail) throw FileOperationException(QStringLiteral("injected failure at ") + what);
    }

    int failAt_;
    QStringList steps_;
};

}  // namespace tarnwell::test
