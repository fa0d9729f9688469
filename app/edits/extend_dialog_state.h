#pragma once
// The state behind the two "Extend with AI" dialogs (a whole sheet, or one node) and the run that
// fills it: the dialog watches the state, its controls call the operations, and a running run holds
// the state, so a run outlives a closed dialog, ends on its own and drops what it found.

#include "app/core/cancel_token.h"
#include "app/edits/ai_edit_services.h"
#include "app/core/clock.h"
#include "app/core/providers.h"
#include "app/editor/node_size_measurer.h"
#include "app/edits/extend_attempts.h"
#include "app/llm/llm_client.h"
#include "app/llm/model_activity.h"
#include "app/model/map_document.h"
#include "app/papers/paper_services.h"
#include "app/settings/ai_settings.h"

#include <QList>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace tarnwell {

// What a dialog extends: a sheet of the map, or one node with the nodes of its sheet.
struct ExtendTarget {
    MapDocument map;
    QString sheetId;
    std::optional<MapNode> node;
    QList<MapNode> nodes;
};

struct ExtendDialogFields {
    bool shown = true;
    bool expanded = false;
    bool started = false;
    bool running = false;
    bool applying = false;
    QString reply;
    QString systemPrompt;
    QString userPrompt;
    std::optional<QList<MapEdit>> edits;
    std::optional<QString> errorMessage;
    std::optional<QString> errorDetails;
    std::optional<std::chrono::system_clock::time_point> startedAt;
    std::optional<QString> statusLine;
    QList<PaperSource> papers;
    int droppedCount = 0;
    std::optional<ToolPathEdits> toolPathResult;
    bool answeredWithoutArticleData = false;
    int attempt = 1;
    int attemptLimit = kExtendAttemptLimit;
};

class ExtendDialogState : public Notifier<ExtendDialogFields>, public std::enable_shared_from_this<ExtendDialogState> {
public:
    ExtendDialogState(AiEditServices services, ExtendTarget target);

    bool isNodeExtend() const { return target_.node.has_value(); }
    AiActivityKind activityKind() const;
    const ExtendTarget& target() const { return target_; }

    // Called whenever the settings or the model's activity change: true (and started set) once the
    // settings are loaded and the model is free for this kind; the dialog then calls start.
    bool takeAutomaticStart();
    // The dialog's automatic start and its Retry: checks the settings, claims the model and runs.
    QCoro::Task<> start();
    // One run after the model was claimed.
    QCoro::Task<> run(AiSettings settings);
    void stop();
    // Applies the edits as one undoable change and closes the dialog; a failure keeps the edits.
    QCoro::Task<> apply();
    void toggleExpanded();
    // The dialog is gone: a running run goes on, but its results are dropped.
    void close();

    QString extendSystemPrompt(const std::optional<QString>& papersBlock) const;
    // The undo entry's label for the number of applied changes.
    QString applyLabel(int count) const;

private:
    QCoro::Task<bool> tryToolPath(AiSettings settings, CancelToken token);
    void showFailure(std::exception_ptr error, const AiSettings& settings);
    void update(const std::function<void(ExtendDialogFields&)>& change);
    bool shown() const { return state().shown; }

    AiEditServices services_;
    ExtendTarget target_;
    std::optional<CancelToken> token_;
};

// "N change(s)" with the plural unless N is 1.
QString changeCount(int count);

}  // namespace tarnwell
