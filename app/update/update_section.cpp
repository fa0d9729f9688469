/*
 * Builds the update controls at once and fills in the parts that depend on stored or bundled data
 * as they arrive. The constructor lays out fixed widgets and empty slots, then starts four
 * independent loaders, so a slow or failed one does not hold up the others. Slots keep each late
 * result at its place in the column, and clearSlot swaps a spinner for the result. Each loader
 * holds a QPointer to the section and tests it after awaiting, before it touches a widget. The
 * button for a manual check hands over to checkForUpdatesAndPrompt.
 */
#include "app/update/update_section.h"

#include "app/core/async.h"
#include "app/core/providers.h"
#include "app/richtext/rich_markdown_view.h"
#include "app/ui/busy_spinner_widget.h"
#include "app/ui/panel_header_widget.h"
#include "app/ui/scaled_font_widget.h"
#include "app/ui/snack_bar_widget.h"
#include "app/ui/themed_icon.h"
#include "app/update/asset_bundle.h"
#include "app/update/install_source_view.h"
#include "app/update/release_notes.h"
#include "app/update/update_checker.h"
#include "app/update/update_prompt_dialog.h"
#include "app/update/update_settings.h"
#include "app/update/update_source_dialog.h"

#include <QCheckBox>
#include <QDateTime>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QVBoxLayout>

namespace tarnwell {

namespace {

#ifdef TARNWELL_FEED_OVERRIDE_EDITABLE
// Fixed at compile time. It decides whether loadSource offers the button for editing the feed
// address.
constexpr bool kFeedOverrideEditable = true;
#else
constexpr bool kFeedOverrideEditable = false;
#endif

// Reserves a place in the column. An empty slot shows nothing, and widgets added to it later
// appear there instead of at the end of the column.
QVBoxLayout* slotIn(QVBoxLayout* column) {
    auto* slot = new QVBoxLayout;
    slot->setContentsMargins(0, 0, 0, 0);
    column->addLayout(slot);
    return slot;
}

QLabel* centred(const QString& text, const char* name) {
    auto* label = new QLabel(text);
    label->setObjectName(QString::fromLatin1(name));
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    return label;
}

// takeAt() hands over the item, which must be deleted here, while its widget is released
// separately through the event loop. Use it only on slots that hold widgets and spacers: the
// widgets inside a nested layout would stay behind.
void clearSlot(QVBoxLayout* slot) {
    while (QLayoutItem* item = slot->takeAt(0)) {
        if (item->widget()) item->widget()->deleteLater();
        delete item;
    }
}

}  // namespace

UpdateSection::UpdateSection(ProviderScope& scope, QWidget* parent) : QWidget(parent), scope_(&scope) {
    setObjectName(QStringLiteral("update_section"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    sourceSlot_ = slotIn(column);

    auto* check = new QPushButton(themedIcon(QStringLiteral("system_update")), QStringLiteral("Check for updates"));
    check->setObjectName(QStringLiteral("update_check_button"));
    connect(check, &QPushButton::clicked, this, [this] {
        // Passing true makes the check report failures and an up-to-date copy, since the user
        // asked for it.
        detach(checkForUpdatesAndPrompt(QPointer<QWidget>(this), scope_, true));
    });
    column->addWidget(check);
    column->addSpacing(12);
    // Stays blank until loadLastCheck sets its text.
    lastCheck_ = centred(QString(), "update_last_check");
    setScaledFont(lastCheck_, 0.9);
    column->addWidget(lastCheck_);
    column->addSpacing(8);

    auto* reset = new QPushButton(QStringLiteral("Reset skipped version"));
    reset->setObjectName(QStringLiteral("update_reset_skipped"));
    reset->setFlat(true);
    connect(reset, &QPushButton::clicked, this, [this] { detach(resetSkipped()); });
    column->addWidget(reset, 0, Qt::AlignHCenter);
    column->addSpacing(8);

    autoCheckRow_ = new QWidget;
    autoCheckRow_->setObjectName(QStringLiteral("update_auto_check_row"));
    auto* row = new QHBoxLayout(autoCheckRow_);
    row->setContentsMargins(0, 0, 0, 0);
    auto* texts = new QVBoxLayout;
    texts->addWidget(new QLabel(QStringLiteral("Auto-check for updates on startup")));
    row->addLayout(texts, 1);
    autoCheckSlot_ = new QVBoxLayout;
    row->addLayout(autoCheckSlot_);
    // A placeholder that loadAutoCheck replaces with the checkbox or an error text.
    autoCheckSlot_->addWidget(new BusySpinner(20));
    column->addWidget(autoCheckRow_);

    column->addSpacing(24);
    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    column->addWidget(divider);
    column->addSpacing(16);
    column->addWidget(new PanelSectionLabel(QStringLiteral("What's New")));
    column->addSpacing(8);
    notesSlot_ = slotIn(column);
    notesSlot_->addWidget(new BusySpinner(20), 0, Qt::AlignLeft);

    // Started last, because QCoro tasks run at once up to their first suspension and may already
    // use the slots and labels created above.
    detach(loadSource());
    detach(loadLastCheck());
    detach(loadAutoCheck());
    detach(loadNotes());
}

QCoro::Task<> UpdateSection::loadSource() {
    QPointer<UpdateSection> self(this);
    if (!scope_) co_return;
    auto checker = scope_->read(updateCheckerProvider);
    const InstallSource source = co_await checker->options().installSource();
    if (!self) co_return;
    // A copy from another source gets a card naming it. A direct download gets the edit button if
    // the build allows that, and otherwise the slot stays empty. The spacing goes into the slot
    // too, so an empty slot leaves no gap.
    if (!source.isDirectDownload()) {
        sourceSlot_->addWidget(new InstallSourceCard(source));
        sourceSlot_->addSpacing(12);
    } else if (kFeedOverrideEditable) {
        auto* edit = new QPushButton(QStringLiteral("Update source"));
        edit->setObjectName(QStringLiteral("update_source_button"));
        // The built-in address is captured by value, so the handler does not depend on the checker
        // staying alive.
        connect(edit, &QPushButton::clicked, this, [this, feed = checker->options().builtInFeedUrl] {
            detach(editUpdateSource(QPointer<QWidget>(this), feed));
        });
        sourceSlot_->addWidget(edit);
        sourceSlot_->addSpacing(12);
    }
}

QCoro::Task<> UpdateSection::loadLastCheck() {
    QPointer<UpdateSection> self(this);
    const std::optional<Timestamp> last = co_await lastUpdateCheckTime();
    if (!self) co_return;
    if (!last) {
        lastCheck_->setText(QStringLiteral("Last update check: never"));
        co_return;
    }
    // The stored moment is shown in the computer's time zone. With an English locale, 09:05 on 2
    // January 2024 reads "Last update check: Jan 2, 2024 09:05"; the locale affects the month
    // name, while the time keeps its 24-hour form.
    const QDateTime time = QDateTime::fromMSecsSinceEpoch(last->millisecondsSinceEpoch()).toLocalTime();
    const QLocale locale;
    lastCheck_->setText(QStringLiteral("Last update check: ") + locale.toString(time.date(), QStringLiteral("MMM d, yyyy")) +
                        QLatin1Char(' ') + time.toString(QStringLiteral("HH:mm")));
}

QCoro::Task<> UpdateSection::loadAutoCheck() {
    QPointer<UpdateSection> self(this);
    // The outer optional records whether loading worked and the inner bool is the setting. A
    // stored false must therefore not be mistaken for the failure tested below.
    std::optional<bool> enabled;
    try {
        enabled = co_await readAutoCheck();
    } catch (...) {
    }
    if (!self) co_return;
    // Runs on every reload, not only the first: after a change it removes the old checkbox before
    // adding a new one.
    clearSlot(autoCheckSlot_);
    if (!enabled) {
        auto* failed = new QLabel(QStringLiteral("Unable to load update settings."));
        failed->setObjectName(QStringLiteral("update_auto_check_failed"));
        autoCheckSlot_->addWidget(failed);
        co_return;
    }
    auto* toggle = new QCheckBox;
    toggle->setObjectName(QStringLiteral("update_auto_check_switch"));
    // Set before the signal is connected; otherwise showing a stored true would trigger a needless
    // save and another reload.
    toggle->setChecked(*enabled);
    connect(toggle, &QCheckBox::toggled, this, [this](bool on) { detach(storeAutoCheck(on)); });
    autoCheckSlot_->addWidget(toggle);
}

// Writes first and then rebuilds the checkbox from the settings, so it shows what was stored
// rather than what was clicked.
QCoro::Task<> UpdateSection::storeAutoCheck(bool enabled) {
    QPointer<UpdateSection> self(this);
    co_await writeAutoCheck(enabled);
    if (self) co_await loadAutoCheck();
}

QCoro::Task<> UpdateSection::loadNotes() {
    QPointer<UpdateSection> self(this);
    if (!scope_) co_return;
    auto checker = scope_->read(updateCheckerProvider);
    // Held in a local so that the bundle can still be used after the await in the try block.
    auto assets = scope_->read(assetBundleProvider);
    std::optional<ReleaseNotes> notes;
    bool failed = false;
    try {
        notes = loadLocalReleaseNotes(*assets, co_await checker->options().runningVersion());
    } catch (...) {
        // Remembered separately from an empty result, because a failed load and a build without
        // notes get different messages.
        failed = true;
    }
    if (!self) co_return;
    clearSlot(notesSlot_);
    if (failed) {
        notesSlot_->addWidget(new QLabel(QStringLiteral("Unable to load cached release notes.")));
    } else if (!notes) {
        notesSlot_->addWidget(new QLabel(QStringLiteral("No release notes are bundled with this build.")));
    } else {
        auto* version = new QLabel(QStringLiteral("This release: ") + notes->version);
        version->setObjectName(QStringLiteral("update_notes_version"));
        notesSlot_->addWidget(version);
        notesSlot_->addSpacing(8);
        auto* view = new RichMarkdownView;
        view->setObjectName(QStringLiteral("update_notes_view"));
        view->setMarkdown(notes->markdown);
        notesSlot_->addWidget(view);
    }
}

QCoro::Task<> UpdateSection::resetSkipped() {
    QPointer<UpdateSection> self(this);
    // The notice waits for the save, so it appears only after the key has been removed. If the
    // section has gone by then, the reset still holds.
    co_await clearSkipVersion();
    if (self) showAppSnackBar(window(), QStringLiteral("Skipped update version reset."));
}

}  // namespace tarnwell
