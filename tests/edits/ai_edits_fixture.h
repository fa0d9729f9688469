#pragma once
// An open map over a real encrypted database, the application's scope over it, the test clock, and
// a fake model server on 127.0.0.1 for extend runs and research notes.

#include "app/db/map_document_provider.h"
#include "app/editor/undo_history.h"
#include "app/edits/ai_edit_services.h"
#include "tests/editor/canvas_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_task.h"
#include "tests/support/scripted_model_server.h"

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <functional>
#include <memory>
#include <string>

namespace tarnwell::test {

inline std::string fenced(const std::string& json) { return "```json\n" + json + "\n```"; }

// The reply cut into pieces of `size` characters, each its own event.
inline ScriptedModel::Reply replyInPieces(const std::string& text, size_t size = 9, const std::string& reasoning = {}) {
    std::vector<std::string> pieces;
    for (size_t at = 0; at < text.size(); at += size) pieces.push_back(text.substr(at, size));
    return openAiReply(reasoning, pieces);
}

inline MapNode nodeOf(const MapDocument& document, const QString& id) {
    for (const MapNode& node : document.nodes)
        if (node.id == id) return node;
    ADD_FAILURE() << "no node " << id.toStdString();
    return {};
}

// Map m1, sheet s1: root → a, b.
class AiEditsFixture : public OpenedMapFixture {
protected:
    void SetUp() override {
        OpenedMapFixture::SetUp();
        addNode(QStringLiteral("a"), QStringLiteral("m1"), QStringLiteral("root"));
        addNode(QStringLiteral("b"), QStringLiteral("m1"), QStringLiteral("root"));
    }

    static AiSettings settingsFor(const ScriptedModel& server) {
        AiSettings settings = AiSettings::defaults();
        settings.loaded = true;
        settings.providerId = QStringLiteral("lmstudio");
        settings.baseUrl = server.baseUrl();
        settings.model = QStringLiteral("qwen-test");
        return settings;
    }

    AiEditServices services(const AiSettings& settings, PaperServices papers = {}) {
        AiEditServices services;
        services.settings = [settings] { return settings; };
        services.client = [client = client_] { return client; };
        services.registry = registry_;
        services.papers = std::move(papers);
        services.clock = clock_;
        services.scope = &scope;
        services.showNotice = [this](const QString& notice) { notices_ << notice; };
        return services;
    }

    // The map as the open editor holds it.
    MapDocument openDocument() { return runTask(scope.read(mapDocumentProvider(QStringLiteral("m1")))->document()); }

    std::shared_ptr<UndoHistory> history() { return scope.read(undoHistoryFor(QStringLiteral("m1"))); }

    // Until the map's queued writes and what follows them have run.
    void settle() {
        const auto queue = history()->dbWorkQueue();
        QDeadlineTimer deadline(10'000);
        while (!queue->isIdle() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    }

    bool modelIsFree() const { return registry_->current().kind == AiActivityKind::none; }

    LogCapture log_;
    QStringList notices_;
    std::shared_ptr<LlmClient> client_ = std::make_shared<LlmClient>();
    std::shared_ptr<ModelActivityRegistry> registry_ = std::make_shared<ModelActivityRegistry>();
};

}  // namespace tarnwell::test
