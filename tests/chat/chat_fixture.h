/*
 * Builds what a chat test needs around a stored map m1 with a root node and a child node c03.
 * makeNotifier bundles the database, settings, client, registry and clock into the services of a
 * conversation, so notifiers made by one test share the same rows and the same record of model
 * activity. The targets name the map or its node for a turn, and storedRows reads back what was
 * written. Turns run on the event loop: a test either runs a task to its end or spins until a
 * condition holds.
 */
#pragma once
// A conversation over a real encrypted database, talking to fake model servers on 127.0.0.1.

#include "app/chat/chat_notifier.h"
#include "tests/chat/chat_test_maps.h"
#include "tests/db/db_test_support.h"
#include "tests/db/map_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_task.h"
#include "tests/support/scripted_model_server.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <qcoro/qcorosignal.h>

#include <functional>
#include <memory>

namespace tarnwell::test {

// Events are processed for up to 10,000 ms, since replies and queued updates arrive through the
// event loop. The condition is evaluated once more at the end, so one that came true in the last
// round still counts.
inline bool spinUntil(const std::function<bool()>& done) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

inline AiSettings chatSettings(const char* provider, const QString& baseUrl, const char* model = "qwen-test") {
    AiSettings settings = AiSettings::defaults();
    settings.loaded = true;
    settings.providerId = QString::fromLatin1(provider);
    settings.baseUrl = baseUrl;
    settings.model = QString::fromLatin1(model);
    return settings;
}

// With no gate the result is ready at once; with one, the lookup stays open until the test
// releases it.
inline QCoro::Task<std::optional<GroundingResult>> answerGrounding(ManualGate* gate,
                                                                   std::optional<GroundingResult> result) {
    if (gate) co_await gate->wait();
    co_return result;
}

inline QCoro::Task<std::optional<GroundingResult>> failGrounding() {
    throw Error(QStringLiteral("index unreadable"));
    // Never reached, but co_return makes this function a coroutine. The error is then held in the
    // task and rises where it is awaited; without this line it would be thrown at the call itself.
    co_return std::nullopt;
}

class ChatFixture : public MapFixture {
protected:
    ChatFixture() {
        addMap(QStringLiteral("m1"), /*shared=*/true);
        addSheet(QStringLiteral("s1"), QStringLiteral("m1"), QStringLiteral("root-node-0001-abcdef"));
        addNode(QStringLiteral("root-node-0001-abcdef"), QStringLiteral("m1"));
        addNode(QStringLiteral("c03"), QStringLiteral("m1"), QStringLiteral("root-node-0001-abcdef"));
    }

    std::shared_ptr<ChatNotifier> makeNotifier(const AiSettings& settings, PaperServices papers = {}) {
        return makeNotifier<ChatNotifier>([settings] { return settings; }, std::move(papers));
    }

    // The settings read at each use, so a test may change them.
    template <class Notifier>
    std::shared_ptr<Notifier> makeNotifier(std::function<AiSettings()> settings, PaperServices papers = {}) {
        ChatServices services;
        services.database = [db = database_] { return db; };
        services.settings = std::move(settings);
        services.client = [client = client_] { return client; };
        services.registry = registry_;
        services.papers = std::move(papers);
        services.clock = clock_;
        return std::make_shared<Notifier>(std::move(services));
    }

    ChatTarget mapTarget() const { return ChatTarget{QStringLiteral("m1"), map_, std::nullopt, map_.nodes}; }
    ChatTarget nodeTarget() const {
        return ChatTarget{QStringLiteral("m1"), map_, nodeOf(map_, QStringLiteral("c03")), map_.nodes};
    }

    // role|content|model_name|raw_response of the stored rows, in load order.
    QStringList storedRows(const QString& table = QStringLiteral("map_chat_messages")) {
        QStringList out;
        // Role in descending order puts "user" before "assistant" when two rows share a time.
        for (const SqlRow& row : rows(QStringLiteral("SELECT role, content, model_name, raw_response FROM ") + table +
                                      QStringLiteral(" ORDER BY created_at, role DESC, id"))) {
            QStringList cells;
            for (const char* column : {"role", "content", "model_name", "raw_response"}) {
                const SqlValue value = row.value(QString::fromLatin1(column));
                // A null cell becomes a visible mark, so it cannot be mistaken for an empty text.
                cells << (std::holds_alternative<QString>(value) ? std::get<QString>(value) : QStringLiteral("<null>"));
            }
            out << cells.join(u'|');
        }
        return out;
    }

    // Whether this test logged a line holding the text.
    bool logged(const QString& text) const { return !log_.linesWith(text).isEmpty(); }

    LogCapture log_;
    MapDocument map_ = twoSheetMap();
    std::shared_ptr<LlmClient> client_ = std::make_shared<LlmClient>();
    std::shared_ptr<ModelActivityRegistry> registry_ = std::make_shared<ModelActivityRegistry>();
};

}  // namespace tarnwell::test
