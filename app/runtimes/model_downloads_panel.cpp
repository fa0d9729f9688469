/*
 * Lists a runtime's models with their downloads and the buttons to act on them. downloadRows
 * merges the catalogue, the queue and the check of what is installed; refresh() sorts the rows
 * into sections and draws them anew. A button calls the queue and does not touch the rows: the
 * queue's change signal brings refresh() back. The check and the dialogs are awaited, and the
 * panel may be gone by the time they answer, so what follows them tests a QPointer first.
 */
#include "app/runtimes/model_downloads_panel.h"

#include "app/core/async.h"
#include "app/core/elapsed_ticker.h"
#include "app/llm/failure_texts.h"
#include "app/llm/model_catalogue.h"
#include "app/settings/provider_presets.h"
#include "app/ui/ai_failure_widget.h"
#include "app/ui/app_dialog.h"
#include "app/ui/awaited_dialog.h"
#include "app/ui/scaled_font_widget.h"
#include "app/ui/themed_icon.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <set>

namespace tarnwell {
namespace {

// This note and the next stand in when the entry brings no status text of its own.
const QString kDetachedNote = QStringLiteral(
    "Not watching. The transfer belongs to LM Studio and is still running \u2014 Reattach to follow it again, or "
    "cancel it in LM Studio's Downloads panel.");
const QString kCanceledNote = QStringLiteral(
    "Canceled. Ollama keeps the layers it already fetched, so downloading again resumes rather than starting over.");

// Only the detached status names the runtime, through the label. The switch has no default case,
// so a compiler can point out a status that is added later and not handled here.
QString statusLabel(const DownloadEntry& entry, const QString& label) {
    switch (entry.status) {
    case DownloadStatus::queued: return QStringLiteral("Queued");
    case DownloadStatus::resolving:
        return entry.statusText.isEmpty() ? QStringLiteral("Preparing\u2026")
                                          : QString(QStringLiteral("Preparing\u2026 ") + entry.statusText);
    case DownloadStatus::downloading: return QStringLiteral("Downloading");
    case DownloadStatus::finalising: return QStringLiteral("Finalising\u2026");
    case DownloadStatus::stalled: return QStringLiteral("Stalled \u2014 no recent progress");
    case DownloadStatus::detached: return QStringLiteral("Still downloading in ") + label;
    case DownloadStatus::completed: return QStringLiteral("Downloaded");
    case DownloadStatus::failed: return QStringLiteral("Failed");
    case DownloadStatus::canceled: return QStringLiteral("Canceled");
    }
    return {};
}

// A stalled or completed entry has a note only if it brings a text, while detached and canceled
// ones fall back to the fixed notes. The text of a resolving entry is already part of its status
// label, and a failure gets its own box in row().
std::optional<QString> noteOf(const DownloadEntry& entry) {
    const bool hasText = !entry.statusText.isEmpty();
    switch (entry.status) {
    case DownloadStatus::stalled:
    case DownloadStatus::completed: return hasText ? std::optional<QString>(entry.statusText) : std::nullopt;
    case DownloadStatus::detached: return hasText ? entry.statusText : kDetachedNote;
    case DownloadStatus::canceled: return hasText ? entry.statusText : kCanceledNote;
    default: return std::nullopt;
    }
}

// Stalled and detached downloads keep their bar, since the transfer may still go on; a queued one
// has not begun.
bool showsBar(DownloadStatus status) {
    return status == DownloadStatus::resolving || status == DownloadStatus::downloading ||
           status == DownloadStatus::finalising || status == DownloadStatus::stalled || status == DownloadStatus::detached;
}

QLabel* keyed(QLabel* label, const QString& key) {
    label->setObjectName(key);
    // QLabel would otherwise guess the format, and a model name or status text that looks like
    // markup would be rendered instead of shown as it is.
    label->setTextFormat(Qt::PlainText);
    return label;
}

// Makes a label that gives way when space is short: the ignored width hint lets the layout cut it
// down to 40 pixels, where a long tag would otherwise widen the whole row. The tooltip keeps the
// full text within reach.
QLabel* elided(const QString& text, const QString& key, bool strong) {
    auto* label = keyed(new QLabel(text), key);
    if (strong) {
        QFont font = label->font();
        font.setWeight(QFont::DemiBold);
        label->setFont(font);
    } else {
        setScaledFont(label, 0.85);
    }
    label->setMinimumWidth(40);
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    label->setToolTip(text);
    return label;
}

QToolButton* actionButton(const QString& key, const QString& tooltip, const char* icon) {
    auto* button = new QToolButton;
    button->setObjectName(key);
    setIconOnly(button, QString::fromLatin1(icon), tooltip);
    return button;
}

}  // namespace

// Catalogue models come first, in the catalogue's order and with their known size. Queue entries
// that the catalogue does not list follow, without a size and not marked as installed.
QList<RuntimeModelEntry> downloadRows(const QString& runtimeId, const DownloadQueueState& queue,
                                      const std::optional<InstalledModels>& check) {
    QList<RuntimeModelEntry> rows;
    std::set<QString> listed;
    for (const CatalogueModel& model : modelCatalogueFor(runtimeId)) {
        RuntimeModelEntry row;
        row.tag = model.tag;
        row.displayName = model.displayName;
        // Until the check has answered, no model counts as installed.
        row.installed = check && check->installed.value(model.tag, false);
        if (const DownloadEntry* entry = queue.entry({model.tag, runtimeId})) row.entry = *entry;
        row.size = model.sizeBytes;
        rows << row;
        listed.insert(model.tag);
    }
    for (const auto& [key, entry] : queue.entries) {
        // Skips other runtimes' downloads and those already attached to a catalogue row, which
        // would otherwise be listed twice.
        if (key.runtime != runtimeId || listed.count(key.model)) continue;
        rows << RuntimeModelEntry{key.model, entry.displayName, false, entry, std::nullopt};
    }
    return rows;
}

// The label is looked up from the member runtimeId_, since the parameter has been moved from by
// then. Members are initialised in the order of their declaration, so runtimeId_ has to be
// declared before label_.
ModelDownloadsPanel::ModelDownloadsPanel(std::shared_ptr<DownloadQueueNotifier> queue, QString runtimeId, QString baseUrl,
                                         std::function<void()> onClose, QWidget* parent)
    : QWidget(parent),
      queue_(std::move(queue)),
      runtimeId_(std::move(runtimeId)),
      baseUrl_(std::move(baseUrl)),
      label_(providerPresetById(runtimeId_).label),
      onClose_(std::move(onClose)) {
    setObjectName(QStringLiteral("downloads-sheet"));
    auto* column = new QVBoxLayout(this);
    auto* header = new QHBoxLayout;
    auto* icon = new QLabel;
    setIconPixmap(icon, QStringLiteral("download"), 20, QPalette::ButtonText);
    header->addWidget(icon);
    auto* title = keyed(new QLabel(label_ + QStringLiteral(" downloads")), QStringLiteral("downloads-title"));
    QFont font = title->font();
    font.setWeight(QFont::DemiBold);
    title->setFont(font);
    header->addWidget(title, 1);
    auto* close = actionButton(QStringLiteral("downloads-close-button"), QStringLiteral("Close"), "close");
    // onClose_ must hold a function: calling an empty std::function throws.
    connect(close, &QToolButton::clicked, this, [this] { onClose_(); });
    header->addWidget(close);
    column->addLayout(header);
    unreachable_ = keyed(new QLabel, QStringLiteral("downloads-unreachable-banner"));
    unreachable_->setWordWrap(true);
    keepTextColour(unreachable_, errorColour);
    unreachable_->hide();
    column->addWidget(unreachable_);
    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("downloads-list"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* body = new QWidget;
    scroll->setWidget(body);
    list_ = new QVBoxLayout(body);
    list_->setAlignment(Qt::AlignTop);
    column->addWidget(scroll, 1);
    connect(queue_.get(), &NotifierBase::changed, this, &ModelDownloadsPanel::refresh);
    // Draws the catalogue and the queue at once, before it is known what is installed.
    refresh();
    // The check runs once, after the first frame.
    QTimer::singleShot(0, this, [this] {
        // The lambda captures nothing and takes all it needs as parameters. Parameters are copied
        // into the coroutine's frame, while captures would live in the lambda object, which is
        // gone once this statement ends and the coroutine is still waiting.
        detach([](QPointer<ModelDownloadsPanel> self, std::shared_ptr<DownloadQueueNotifier> queue, QString baseUrl,
                  QString runtimeId) -> QCoro::Task<> {
            auto checking = queue->refreshInstalled(baseUrl, runtimeId);
            InstalledModels result = co_await std::move(checking);
            // The panel may have been closed while the runtime was being asked.
            if (!self) co_return;
            self->check_ = std::move(result);
            self->refresh();
        }(QPointer<ModelDownloadsPanel>(this), queue_, baseUrl_, runtimeId_));
    });
}

void ModelDownloadsPanel::refresh() {
    // Both flags are false until the check has answered, so the banner stays hidden for that time.
    // An unreachable runtime and one whose list cannot be read get different texts.
    const bool down = check_ && !check_->reachable;
    const bool unreadable = check_ && check_->reachable && check_->listUnreadable;
    unreachable_->setVisible(down || unreadable);
    unreachable_->setText(
        down ? QString(label_ + QStringLiteral(" is not responding at ") + baseUrl_ +
                       QStringLiteral(", so what it already has is unknown. Start it from Settings, then reopen this."))
             : QString(unreadableModelListText(label_, baseUrl_, QStringLiteral("what it already has")) +
                       QStringLiteral(" Check that this address is ") + label_ + QStringLiteral("'s, then reopen this.")));
    // The old rows go later: a click on one of their buttons may be what changed the queue.
    while (QLayoutItem* item = list_->takeAt(0)) {
        if (QWidget* old = item->widget()) {
            old->hide();
            // Takes the old row out of the list's body at once, although its deletion waits for
            // the event loop. New rows reuse the same object names, so a search by name below the
            // body finds the new ones.
            old->setParent(nullptr);
            old->deleteLater();
        }
        // takeAt() hands over the layout item, which is separate from the widget it held and has
        // to be deleted here.
        delete item;
    }
    const QList<RuntimeModelEntry> rows = downloadRows(runtimeId_, queue_->state(), check_);
    struct Section {
        QString title;
        QString key;
        std::function<bool(const RuntimeModelEntry&)> holds;
    };
    // The sections are drawn in this order, and their tests do not exclude each other: an
    // installed model that is being fetched again is held by both Ongoing and Completed. A
    // canceled download that is not installed goes back to Available, where it can be started
    // again.
    const QList<Section> sections{
        {QStringLiteral("Ongoing"), QStringLiteral("downloads-section-ongoing"),
         [](const RuntimeModelEntry& r) { return r.entry && r.entry->isActive(); }},
        {QStringLiteral("Failed"), QStringLiteral("downloads-section-failed"),
         [](const RuntimeModelEntry& r) { return r.entry && r.entry->status == DownloadStatus::failed; }},
        {QStringLiteral("Completed"), QStringLiteral("downloads-section-completed"),
         [](const RuntimeModelEntry& r) { return r.installed || (r.entry && r.entry->status == DownloadStatus::completed); }},
        {QStringLiteral("Available"), QStringLiteral("downloads-section-available"),
         [](const RuntimeModelEntry& r) {
             return !r.installed && (!r.entry || r.entry->status == DownloadStatus::canceled);
         }},
    };
    bool any = false;
    for (const Section& section : sections) {
        // Points into rows, which stays unchanged until the end of this method.
        QList<const RuntimeModelEntry*> held;
        for (const RuntimeModelEntry& r : rows)
            if (section.holds(r)) held << &r;
        // A section without rows gets no heading.
        if (held.isEmpty()) continue;
        any = true;
        auto* heading = keyed(new QLabel(section.title), section.key);
        QFont font = heading->font();
        font.setWeight(QFont::DemiBold);
        heading->setFont(font);
        list_->addWidget(heading);
        // Qt shows a widget that is added to a visible parent only later, from the event loop.
        // Showing it here means that the list is complete when refreshed() is emitted.
        heading->show();
        for (const RuntimeModelEntry* r : held) {
            QWidget* made = row(*r);
            list_->addWidget(made);
            made->show();
        }
    }
    // Reached when the runtime has no catalogue models and no downloads that fit a section.
    if (!any) {
        auto* empty = keyed(new QLabel(QStringLiteral("No models to show for ") + label_ + QStringLiteral(".")),
                            QStringLiteral("downloads-empty"));
        list_->addWidget(empty);
        empty->show();
    }
    Q_EMIT refreshed();
}

// Builds the widget for one model. The object names end in the model's tag, so the parts of each
// row can be told apart.
QWidget* ModelDownloadsPanel::row(const RuntimeModelEntry& model) {
    const QString& tag = model.tag;
    auto* frame = new QFrame;
    frame->setObjectName(QStringLiteral("download-row-") + tag);
    auto* column = new QVBoxLayout(frame);
    column->setContentsMargins(8, 4, 8, 4);
    auto* top = new QHBoxLayout;
    auto* titles = new QVBoxLayout;
    titles->addWidget(elided(model.displayName, QStringLiteral("download-title-") + tag, true));
    titles->addWidget(elided(tag, QStringLiteral("download-subtitle-") + tag, false));
    top->addLayout(titles, 1);
    for (QWidget* action : actions(model)) top->addWidget(action);
    column->addLayout(top);
    // Without a download there is nothing more to tell than that the model is installed or,
    // failing that, how large it is if the size is known.
    if (!model.entry) {
        if (model.installed)
            column->addWidget(keyed(new QLabel(QStringLiteral("Downloaded")), QStringLiteral("download-status-") + tag));
        else if (const auto size = formatByteSize(model.size))
            column->addWidget(keyed(new QLabel(*size), QStringLiteral("download-size-") + tag));
        return frame;
    }
    const DownloadEntry& entry = *model.entry;
    column->addWidget(keyed(new QLabel(statusLabel(entry, label_)), QStringLiteral("download-status-") + tag));
    if (showsBar(entry.status)) {
        auto* bar = new QProgressBar;
        bar->setObjectName(QStringLiteral("download-bar-") + tag);
        bar->setTextVisible(false);
        bar->setMaximumHeight(6);
        // A total that is missing or zero cannot be divided by, and gets the busy bar instead.
        if (entry.bytesTotal && *entry.bytesTotal > 0) {
            // Byte counts can exceed the int that QProgressBar takes, so the share is mapped to 0
            // to 1000: 3 GB of 4 GB is 0.75 and sets 750. The clamp keeps a count that has run
            // past the total at 1000.
            const double share = std::clamp(double(entry.bytesDone.value_or(0)) / double(*entry.bytesTotal), 0.0, 1.0);
            bar->setRange(0, 1000);
            bar->setValue(int(share * 1000));
        } else {
            // A range from 0 to 0 is how Qt shows a bar that is busy without a known end.
            bar->setRange(0, 0);
        }
        column->addWidget(bar);
    }
    // Pairs of an object name's beginning and the text to show; the tag is added when the labels
    // are made.
    QList<std::pair<QString, QString>> parts;
    // The progress text stands in only as long as there is no byte count. With a count, the total
    // is added when it is known.
    if (!entry.bytesDone && entry.progressText) {
        parts.append({QStringLiteral("download-bytes-"), *entry.progressText});
    } else if (entry.bytesDone) {
        QString bytes = formatByteSize(entry.bytesDone).value_or(QString());
        if (entry.bytesTotal) bytes += QStringLiteral(" of ") + formatByteSize(entry.bytesTotal).value_or(QString());
        parts.append({QStringLiteral("download-bytes-"), bytes});
    }
    if (!entry.bytesTotal && entry.expectedBytes)
        parts.append({QStringLiteral("download-estimate-"),
                      QStringLiteral("~") + formatByteSize(entry.expectedBytes).value_or(QString()) + QStringLiteral(" expected")});
    // Speed and time left are shown only for a transfer that is under way, since the rate window
    // says nothing about one that is stalled or detached.
    if (entry.status == DownloadStatus::downloading && entry.running) {
        // A rate below one byte per second is left out.
        if (const auto rate = bytesPerSecond(entry.rateWindow); rate && *rate >= 1)
            parts.append({QStringLiteral("download-rate-"),
                          formatByteSize(std::llround(*rate)).value_or(QString()) + QStringLiteral("/s")});
        // Below 24 hours the time is counted down; from 24 hours on the text only says that it
        // takes over a day.
        if (const auto left = estimateTimeLeft(entry.rateWindow, entry.bytesDone, entry.bytesTotal))
            parts.append({QStringLiteral("download-eta-"), *left < std::chrono::hours(24)
                                                               ? QString(formatDurationHms(*left) + QStringLiteral(" left"))
                                                               : QStringLiteral("over a day left")});
    }
    if (!parts.isEmpty()) {
        auto* stats = new QWidget;
        stats->setObjectName(QStringLiteral("download-stats-") + tag);
        auto* line = new QHBoxLayout(stats);
        line->setContentsMargins(0, 0, 0, 0);
        for (int i = 0; i < parts.size(); ++i) {
            // The bullet goes between parts, so three parts get two bullets.
            if (i > 0) line->addWidget(new QLabel(QStringLiteral("\u2022")));
            line->addWidget(keyed(new QLabel(parts[i].second), parts[i].first + tag));
        }
        line->addStretch(1);
        column->addWidget(stats);
    }
    if (const auto note = noteOf(entry)) {
        auto* label = keyed(new QLabel(*note), QStringLiteral("download-note-") + tag);
        label->setWordWrap(true);
        column->addWidget(label);
    }
    if (entry.status == DownloadStatus::failed) {
        const FailureTexts texts = describeFailureText(entry.error.value_or(QString()), baseUrl_, label_);
        // Details that only repeat the text are passed as empty, so the same words are not given
        // twice.
        column->addWidget(new AiFailureDetailsBox(texts.text, texts.details == texts.text ? QString() : texts.details,
                                                  QStringLiteral("download-error-details-") + tag));
    }
    return frame;
}

// Chooses the buttons from the entry's status. Several can apply at once: a stalled download that
// is still running and has bytes on disk can offer Reattach, Delete partial data and the stop
// button.
QList<QWidget*> ModelDownloadsPanel::actions(const RuntimeModelEntry& model) {
    const QString& tag = model.tag;
    QList<QWidget*> made;
    // A local copy for the click handlers to capture, so that a call to the queue keeps it alive
    // by itself and does not go through the panel.
    const std::shared_ptr<DownloadQueueNotifier> queue = queue_;
    if (!model.entry || model.entry->status == DownloadStatus::canceled) {
        // An installed model without a download in progress has nothing to offer.
        if (model.installed) return made;
        auto* start =
            actionButton(QStringLiteral("download-action-start-") + tag, QStringLiteral("Download"), "download");
        connect(start, &QToolButton::clicked, this, [queue, url = baseUrl_, tag, runtime = runtimeId_] {
            // As in the constructor, the values are passed as parameters so that they live in the
            // coroutine's frame. The result is ignored, because the queue's change signal redraws
            // the panel.
            detach([](std::shared_ptr<DownloadQueueNotifier> queue, QString url, QString tag, QString runtime) -> QCoro::Task<> {
                auto waiting = queue->enqueue(url, tag, runtime);
                (void)co_await std::move(waiting);
            }(queue, url, tag, runtime));
        });
        made << start;
        return made;
    }
    // Copied because the row passed in lives only until refresh() ends, while the handlers below
    // run at some later click.
    const DownloadEntry entry = *model.entry;
    const auto retry = [queue, key = entry.key] {
        detach([](std::shared_ptr<DownloadQueueNotifier> queue, DownloadKey key) -> QCoro::Task<> {
            auto waiting = queue->retry(key);
            (void)co_await std::move(waiting);
        }(queue, key));
    };
    // Reattach and Retry make the same call to the queue; they differ in name and icon only.
    if (entry.status == DownloadStatus::detached || entry.status == DownloadStatus::stalled) {
        auto* reattach =
            actionButton(QStringLiteral("download-action-reattach-") + tag, QStringLiteral("Reattach"), "link");
        connect(reattach, &QToolButton::clicked, this, retry);
        made << reattach;
    }
    if (entry.status == DownloadStatus::failed) {
        auto* again = actionButton(QStringLiteral("download-action-retry-") + tag, QStringLiteral("Retry"), "refresh");
        connect(again, &QToolButton::clicked, this, retry);
        made << again;
    }
    const bool watchedOnly = entry.status == DownloadStatus::detached || entry.status == DownloadStatus::stalled;
    // Deleting is offered when some bytes have arrived, the download is not complete and nothing
    // is being fetched under the panel's watch. A failed download with 5 MB done and no longer
    // running qualifies, and one that is downloading does not. Detached and stalled ones qualify
    // even while marked as running.
    if (entry.bytesDone.value_or(0) > 0 && entry.status != DownloadStatus::completed && (!entry.running || watchedOnly) &&
        canDiscardPartial(entry.baseUrl)) {
        auto* discard = actionButton(QStringLiteral("download-action-discard-") + tag,
                                     QStringLiteral("Delete partial data"), "delete_outline");
        connect(discard, &QToolButton::clicked, this, [this, entry] { detach(confirmDiscard(entry)); });
        made << discard;
    }
    if (entry.running || entry.status == DownloadStatus::queued) {
        // Both names lead to the same cancel() call. For LM Studio it is called Detach because the
        // transfer belongs to LM Studio and goes on without the panel.
        const bool lmStudio = runtimeId_ == QLatin1String(kLmStudioProviderId);
        auto* stop =
            lmStudio
                ? actionButton(QStringLiteral("download-action-cancel-") + tag, QStringLiteral("Detach"), "link_off")
                : actionButton(QStringLiteral("download-action-cancel-") + tag, QStringLiteral("Cancel"), "close");
        connect(stop, &QToolButton::clicked, this, [queue, key = entry.key] { detach(queue->cancel(key)); });
        made << stop;
    }
    if (entry.status == DownloadStatus::completed) {
        // A plain icon in the place of a button, as there is nothing left to do.
        auto* done = new QLabel;
        done->setObjectName(QStringLiteral("download-done-") + tag);
        setIconPixmap(done, QStringLiteral("check_circle"), 16, QPalette::ButtonText);
        made << done;
    }
    return made;
}

// Takes the entry by value: it has to outlast the wait for the answer, during which the row it
// came from may be replaced.
QCoro::Task<> ModelDownloadsPanel::confirmDiscard(DownloadEntry entry) {
    QPointer<ModelDownloadsPanel> self(this);
    // There is no text for an unknown byte count, and the question is then put without an amount.
    const std::optional<QString> size = formatByteSize(entry.bytesDone);
    const QString text =
        size ? QString(*size + QStringLiteral(" of ") + entry.displayName +
                       QStringLiteral(" has been downloaded. Deleting it frees the space, and downloading again starts "
                                      "from the beginning rather than resuming.\n\nIf ") +
                       label_ +
                       QStringLiteral(" is still fetching this model, stop it there first \u2014 it keeps the file open "
                                      "while it writes."))
             : QString(QStringLiteral("The partly downloaded file for ") + entry.displayName +
                       QStringLiteral(" will be deleted. Downloading again starts from the beginning."));
    auto* keep = new QPushButton(QStringLiteral("Keep it"));
    keep->setObjectName(QStringLiteral("discard-confirm-cancel"));
    auto* remove = new QPushButton(QStringLiteral("Delete"));
    remove->setObjectName(QStringLiteral("discard-confirm-delete"));
    remove->setStyleSheet(QStringLiteral("background-color: #B3261E; color: white;"));
    AppDialogParts parts;
    parts.title = new QLabel(QStringLiteral("Delete partial download?"));
    parts.content = plainLabel(text, "discard-confirm-text");
    parts.actions = {keep, remove};
    // Its parent is the window and not the panel, so the dialog does not vanish with the panel.
    // The QPointer notices if the window takes the dialog down while the answer is awaited.
    QPointer<QDialog> shown = new AppDialog(std::move(parts), window());
    shown->setObjectName(QStringLiteral("discard-confirm-dialog"));
    connect(keep, &QPushButton::clicked, shown.data(), &QDialog::reject);
    connect(remove, &QPushButton::clicked, shown.data(), &QDialog::accept);
    auto answering = awaitDialog(shown);
    const std::optional<int> answer = co_await std::move(answering);
    if (shown) shown->deleteLater();
    // A dialog that ended without an answer gives an empty optional, which differs from Accepted,
    // so nothing is deleted. The panel is tested before queue_ is read, since that member goes
    // with it.
    if (!self || answer != QDialog::Accepted) co_return;
    auto discarding = queue_->discardPartial(entry.key, entry.baseUrl);
    (void)co_await std::move(discarding);
}

// Shows the panel in a dialog and completes when that dialog is closed. Without a parent widget
// the dialog has no owner window and keeps its own size.
QCoro::Task<> showDownloadsDialog(QWidget* parent, std::shared_ptr<DownloadQueueNotifier> queue, QString runtimeId,
                                  QString baseUrl) {
    QWidget* window = parent ? parent->window() : nullptr;
    QPointer<QDialog> shown = new FramedDialog(window);
    shown->setObjectName(QStringLiteral("downloads-dialog"));
    auto* layout = new QVBoxLayout(shown);
    // A plain pointer is enough for the close handler: the panel that holds it is a child of the
    // dialog and cannot outlive it.
    QDialog* dialog = shown;
    layout->addWidget(new ModelDownloadsPanel(std::move(queue), std::move(runtimeId), std::move(baseUrl),
                                              [dialog] { dialog->reject(); }));
    // At most 640 wide and three quarters of the window's height: a window of 1200 by 800 gives
    // 640 by 600, and one 500 wide gives 500.
    if (window) shown->resize(std::min(640, window->width()), window->height() * 3 / 4);
    auto waiting = awaitDialog(shown, /*dismissible=*/true);
    (void)co_await std::move(waiting);
    // The dialog may already have been destroyed along with its parent window.
    if (shown) shown->deleteLater();
}

}  // namespace tarnwell
