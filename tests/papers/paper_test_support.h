#pragma once
// A corpus store in a temporary folder reading the builder's set from a local server, with the
// switches and the clock the tests turn by hand.

#include "app/core/http/http_client.h"
#include "app/core/json.h"
#include "app/papers/corpus_store.h"
#include "tests/papers/paper_set_server.h"
#include "tests/support/manual_clock.h"
#include "tests/support/run_task.h"

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace tarnwell::test {

inline OrderedJson expectedPaperSet() {
    QFile file(paperSetFolder() + QStringLiteral("/expected.json"));
    if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("expected.json is missing");
    return parseJson(file.readAll().toStdString());
}

inline QByteArray readBytes(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll();
}

inline void writeBytes(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// Serves bytes under "<area>/<stem>.<hash>.json" and gives the file name without the area.
inline QString serveHashed(PaperSetServer& server, const QString& area, const QString& stem, const QByteArray& json) {
    const QString name = stem + u'.' +
                         QString::fromLatin1(QCryptographicHash::hash(json, QCryptographicHash::Sha256).toHex().left(12)) +
                         QStringLiteral(".json");
    server.replace(toUtf8(area + u'/' + name), json.toStdString());
    return name;
}

class CorpusFixture : public ::testing::Test {
protected:
    std::shared_ptr<CorpusStore> openStore(qint64 cap = 524'288'000) {
        CorpusStoreOptions options;
        options.folder = folder();
        HttpClientOptions http;
        http.connectTimeout = std::chrono::seconds(8);
        http.receiveTimeout = std::chrono::seconds(20);
        // As the program's store: redirects are judged by the client, not followed by Qt.
        http.sameOriginRedirects = true;
        options.http = std::make_shared<HttpClient>(http);
        options.downloadBase = articleDataDownloadBase(server.baseUrl());
        options.enabled = [this] { return enabled; };
        options.everUsed = [this] { return everUsed; };
        options.markUsed = [this]() -> QCoro::Task<> {
            ++marks;
            everUsed = true;
            co_return;
        };
        options.capBytes = cap;
        options.fileLimit = fileLimit;
        options.clock = storeClock ? storeClock : clock;
        // A store opened after another finds what that one saved, as the next run of the program would.
        settleIndexes();
        auto store = CorpusStore::open(std::move(options));
        opened.push_back(store);
        return store;
    }
    // Waits until the index saves of every store opened so far are on disk.
    void settleIndexes() {
        for (const auto& weak : opened)
            if (const auto store = weak.lock()) runTask(store->indexWritten());
    }
    void TearDown() override { settleIndexes(); }
    QString folder() const { return dir.path() + QStringLiteral("/corpus"); }

    QTemporaryDir dir;
    PaperSetServer server;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<const Clock> storeClock;  // in place of clock when set
    bool enabled = true;
    bool everUsed = true;
    int marks = 0;
    qint64 fileLimit = kCorpusFileLimit;
    std::vector<std::weak_ptr<CorpusStore>> opened;
};

}  // namespace tarnwell::test
