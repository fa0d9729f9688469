#pragma once
// A generated project for the benchmarks of the project tools: `folders` folders, fifty to a
// group ("g<n>/m<n>"), each of `files` small files named `stem` and their number, ".c".

#include <QDir>
#include <QFile>
#include <QString>

namespace tarnwell::bench {

inline void writeGeneratedProject(const QString& root, int folders, int files, const QString& stem,
                                  const QByteArray& text) {
    for (int f = 0; f < folders; ++f) {
        const QString folder = QStringLiteral("%1/g%2/m%3").arg(root).arg(f / 50).arg(f);
        QDir().mkpath(folder);
        for (int i = 0; i < files; ++i) {
            QFile file(QStringLiteral("%1/%2%3.c").arg(folder, stem).arg(i));
            if (file.open(QIODevice::WriteOnly)) file.write(text);
        }
    }
}

}  // namespace tarnwell::bench
