/*
 * Builds a modal panel from its own copy of a node. The node is first reduced to the fields worth
 * showing, and then either a short empty state or a scrolling column of sections is built from
 * them. The whole content widget is replaced whenever the map's project folder or the node's AI
 * contributions change, so pointers into it hold only until the next rebuild. Sizing follows each
 * build because it reads the new content's size hint. Scrolling to the contributions waits for the
 * event loop, when the layout can be measured.
 */
#include "app/editor/node_properties_panel.h"
#include "app/analysis/project/project_folder_of_map.h"
#include "app/analysis/ui/evidence_section_widget.h"
#include "app/analysis/ui/system_seams_widget.h"

#include "app/editor/ai_contributions.h"
#include "app/editor/ai_contributions_section_widget.h"
#include "app/editor/ai_edit_entries.h"
#include "app/model/reserved_attributes.h"
#include "app/richtext/note_html.h"
#include "app/richtext/rich_markdown_view.h"
#include "app/ui/dismissible_dialog.h"
#include "app/ui/panel_header_widget.h"
#include "app/ui/plain_label.h"
#include "app/ui/scaled_font_widget.h"
#include "app/ui/scroll_edge_widget.h"
#include "app/ui/swap_widget.h"
#include "app/ui/themed_icon.h"

#include <QGridLayout>
#include <QLabel>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace tarnwell {

namespace {

// The line limit given to the detail and the note preview alike.
constexpr int kPreviewLines = 10;
constexpr int kAttributeKeyWidth = 110;
constexpr int kContributionsScrollMs = 350;

// Folds an empty string into "absent", so the code building the panel tests only whether the
// optional is set.
std::optional<QString> unlessEmpty(const std::optional<QString>& text) {
    return text && !text->isEmpty() ? text : std::nullopt;
}

// The colour is set as a palette role rather than a fixed value, so it follows a change of theme
// palette.
QLabel* mutedLabel(const QString& text) {
    QLabel* label = plainLabel(text);
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

// Upper case, bold, spaced, in the primary colour.
QLabel* sectionTitle(const QString& title) {
    auto* label = new PanelSectionLabel(title.toUpper());
    label->setObjectName(QStringLiteral("node_properties_section"));
    QFont font = label->font();
    font.setWeight(QFont::Bold);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 0.8);
    label->setFont(font);
    setScaledFont(label, 0.85);
    return label;
}

// The key becomes the object name, which tells the detail preview from the note preview.
MarkdownPreview* preview(const QString& html, const QString& key) {
    auto* view = new MarkdownPreview;
    view->setObjectName(key);
    view->setMaxLines(kPreviewLines);
    view->setNoteHtml(html);
    view->setForegroundRole(QPalette::PlaceholderText);
    return view;
}

}  // namespace

NodePropertiesContent propertiesContentOf(const MapNode& node) {
    std::optional<QString> evidence;
    // Only the first entry with the evidence key counts: if it names no file, evidence stays
    // absent even when a later entry has the same key. The text is kept unparsed because the
    // evidence section takes it in that form.
    for (const NodeAttribute& entry : node.attributes)
        if (entry.key == QStringView(kAnalysisEvidenceKey)) {
            if (!parseEvidenceList(entry.value).isEmpty()) evidence = entry.value;
            break;
        }
    // The values are matched to the struct's fields by position. Several neighbours share a type,
    // so swapping detail and note here would still compile and show each under the other's title.
    return {unlessEmpty(node.link),      evidence, node.tags, userAttributes(node.attributes),
            unlessEmpty(node.detailHtml), unlessEmpty(node.noteHtml)};
}

PanelConstraints nodePropertiesConstraints(QSize window, bool expanded) {
    // A window 1000 wide gives 920, capped to 520; one 500 wide gives 420; one 60 wide gives -20,
    // raised to 0.
    const int width = std::clamp(window.width() - 80, 0, 520);
    const double sideHeight = sidePanelMaxHeight(window, 400, 0.8);
    // The upper bound is kept at 0 or more because std::clamp needs its low bound not to exceed
    // its high one: a window 30 high would otherwise give -18. With a height of 700 the cap is
    // 652.
    const int height = std::clamp(int(sideHeight), 0, std::max(0, window.height() - 48));
    return expandedPanelConstraints({QSize(0, 0), QSize(width, height)}, expanded, window);
}

// The outcome is dropped on purpose, unlike in the canvas's own link opening, which reports it in
// a message.
void openPropertiesLink(const QString& link, const UrlOpener& opener) { openLinkWith(link, opener); }

// The first build happens before the contributions are followed, so the panel has content even if
// no rows ever arrive. Without a scope neither subscription is made and the panel stays as first
// built.
NodePropertiesPanel::NodePropertiesPanel(const MapNode& node, QWidget* parent, UrlOpener opener,
                                         NodePropertiesSources sources)
    : FramedDialog(parent), node_(node), opener_(std::move(opener)), sources_(std::move(sources)) {
    setObjectName(QStringLiteral("node_properties_panel"));
    setModal(true);
    auto* frame = new QVBoxLayout(this);
    frame->setContentsMargins(0, 0, 0, 0);
    if (sources_.scope) {
        // The evidence rows open files only once the map's project folder here is known.
        projectFolder_ = sources_.scope->read(projectFolderOfMap(sources_.mapId));
        // When the folder becomes known or changes, the rebuild hands the new value to the
        // evidence section, which receives it only on construction.
        connect(projectFolder_.get(), &NotifierBase::changed, this, &NodePropertiesPanel::rebuild);
    }
    rebuild();
    if (sources_.scope)
        followNodeContributions(*sources_.scope, NodeRef{sources_.mapId, node_.id}, this,
                                [this](QList<DbAiContribution> rows) {
                                    // Equal rows must not cause a rebuild: it would replace the
                                    // scroll area and throw the reader back to the top.
                                    if (rows == contributions_) return;
                                    contributions_ = std::move(rows);
                                    rebuild();
                                });
}

// This runs before the base destructors delete the child widgets, so the notifier is disposed of
// while the widgets using it still exist.
NodePropertiesPanel::~NodePropertiesPanel() {
    if (edges_) edges_->dispose();
}

// Replaces everything below the frame layout. The pointers into the old content are cleared first
// because the empty state sets none of them again, and later calls test them for null. The
// notifier is disposed of separately, since its parent is the panel and not the content widget.
void NodePropertiesPanel::rebuild() {
    if (edges_) edges_->dispose();
    edges_ = nullptr;
    expandToggle_ = nullptr;
    body_ = nullptr;
    contributionsSection_ = nullptr;
    // A running scroll drives the scroll bar of the body that is about to be retired.
    if (contributionsScroll_) contributionsScroll_->stop();
    retireWidget(content_);
    content_ = new QWidget;
    auto* outer = new QVBoxLayout(content_);
    layout()->addWidget(content_);
    const NodePropertiesContent content = propertiesContentOf(node_);
    // Being opened from the AI badge counts as content: the full panel is then built even for a
    // bare node with no rows, so that the contributions section can appear.
    empty_ = content.isEmpty() && contributions_.isEmpty() && !sources_.showContributions;
    if (empty_)
        buildEmptyState(outer);
    else
        buildFullPanel(outer, content);
    // A layout shows a widget added while its window is shown only later; until then its size hint
    // leaves the new content out.
    if (isVisible()) content_->show();
    // Needs both the flag set above and the finished content, whose size hint decides the
    // collapsed height.
    applySize();
    // Rows arriving after the first frame rebuild the body at its top.
    if (isVisible()) scrollToContributionsAfterFrame();
}

QPropertyAnimation* NodePropertiesPanel::contributionsScroll() const { return contributionsScroll_; }

void NodePropertiesPanel::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    scrollToContributionsAfterFrame();
}

// Called on show and after each rebuild of a visible panel. The work is put off with a zero timer
// so that pending layout can settle, and the timer is dropped if the panel is destroyed first. The
// members are read when it fires, so a rebuild in between makes it use the new body.
void NodePropertiesPanel::scrollToContributionsAfterFrame() {
    if (!sources_.showContributions) return;
    QTimer::singleShot(0, this, [this] {
        if (!body_ || !contributionsSection_) return;
        // Forces the column to place its sections now; otherwise the position read below could be
        // out of date.
        body_->widget()->layout()->activate();
        QScrollBar* bar = body_->verticalScrollBar();
        const int top = contributionsSection_->mapTo(body_->widget(), QPoint(0, 0)).y();
        if (contributionsScroll_) contributionsScroll_->stop();
        // A section near the end cannot reach the top of the view: with a position of 900 and a
        // scroll maximum of 600, the target is 600.
        contributionsScroll_ = animateScrollBar(bar, std::clamp(top, bar->minimum(), bar->maximum()),
                                                kContributionsScrollMs, this);
    });
}

// Everything needed later is copied out of the members first, because closing may delete the panel
// when it was opened with delete-on-close. The scope and the editor are held by guarded pointers,
// so if either goes away during the close the call simply ends.
void NodePropertiesPanel::openResearch() {
    QPointer<ProviderScope> scope(sources_.scope);
    QPointer<QWidget> editor(parentWidget());
    const MapNode node = node_;
    const ReflowContext reflow = sources_.reflow;
    close();
    if (!scope || !editor) return;
    // The callback is optional; when none is registered the panel just closes.
    if (const auto& open = scope->read(aiEditEntriesProvider)->openResearch) open(editor, node, reflow);
}

// Creates no expand button, scroll area or contributions section, so those pointers stay null and
// the panel keeps the dialog's own sizing.
void NodePropertiesPanel::buildEmptyState(QVBoxLayout* outer) {
    outer->setContentsMargins(16, 8, 8, 24);
    auto* close = new QToolButton;
    close->setObjectName(QStringLiteral("node_properties_close"));
    setIconOnly(close, QStringLiteral("close"), QStringLiteral("Close"));
    close->setAutoRaise(true);
    connect(close, &QToolButton::clicked, this, &QDialog::reject);
    outer->addWidget(close, 0, Qt::AlignRight);

    auto* icon = iconLabel(QStringLiteral("info"), iconSideFor(font()) * 2, QPalette::PlaceholderText);
    auto* title = mutedLabel(QStringLiteral("No properties"));
    title->setObjectName(QStringLiteral("node_properties_empty_title"));
    setScaledFont(title, 1.3);
    auto* body = mutedLabel(QStringLiteral("This node has no links, tags, attributes, or notes yet."));
    body->setObjectName(QStringLiteral("node_properties_empty_text"));
    for (QLabel* label : {icon, title, body}) {
        label->setAlignment(Qt::AlignHCenter);
        outer->addWidget(label, 0, Qt::AlignHCenter);
    }
    // Research is reached through the scope, so the button is offered only when there is one.
    if (sources_.scope) {
        auto* generate =
            new QPushButton(themedIcon(QStringLiteral("auto_awesome")), QStringLiteral("Generate first note with AI"));
        generate->setObjectName(QStringLiteral("node-properties-ai-research-button"));
        connect(generate, &QPushButton::clicked, this, &NodePropertiesPanel::openResearch);
        outer->addSpacing(8);
        outer->addWidget(generate, 0, Qt::AlignHCenter);
    }
    outer->setContentsMargins(24, 8, 8, 24);
}

// Stacks a fixed header and divider above a scroll area, then fills the area's column with the
// sections that have something to show. The note section is the exception: it appears even without
// a note.
void NodePropertiesPanel::buildFullPanel(QVBoxLayout* outer, const NodePropertiesContent& content) {
    const MapNode& node = node_;
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto* title = new QLabel(node.text.isEmpty() ? QStringLiteral("(node)") : node.text);
    title->setObjectName(QStringLiteral("node_properties_title"));
    title->setTextFormat(Qt::PlainText);
    title->setWordWrap(true);
    // Two lines at most.
    title->setMaximumHeight(title->fontMetrics().lineSpacing() * 2 + 2);
    auto* leading = iconLabel(QStringLiteral("info"), 24, QPalette::Highlight);
    // A click goes through onExpandToggle, which updates the button as well as the size, so
    // calling that method directly has the same effect.
    expandToggle_ = new ExpandToggleButton(false, [this](bool expanded) { onExpandToggle(expanded); }, 18);
    expandToggle_->setObjectName(QStringLiteral("node_properties_expand"));
    outer->addWidget(new PanelHeader(title, leading, {expandToggle_}, true, [this] { reject(); }));

    // One notifier links the divider above the body to the reporter on the scroll area, so it must
    // exist before either. Each full build makes a new one.
    edges_ = new ScrollEdgesNotifier;
    edges_->setParent(this);
    auto* divider = new ScrollEdgeDivider(edges_);
    divider->setObjectName(QStringLiteral("node_properties_divider"));
    outer->addWidget(divider);

    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("node_properties_body"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    new ScrollEdgesReporter(edges_, scroll);
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(20, 8, 20, 20);
    column->setSpacing(16);

    // Adds a titled block to the column. With the default alignment the widget fills the width; a
    // given alignment keeps it at its own size on that side.
    const auto section = [column](const QString& name, QWidget* shown, Qt::Alignment alignment = {}) {
        auto* box = new QWidget;
        auto* boxLayout = new QVBoxLayout(box);
        boxLayout->setContentsMargins(0, 0, 0, 0);
        boxLayout->setSpacing(0);
        boxLayout->addWidget(sectionTitle(name));
        boxLayout->addWidget(shown, 0, alignment);
        column->addWidget(box);
    };

    if (content.link) {
        auto* link = new QToolButton;
        link->setObjectName(QStringLiteral("node_properties_link"));
        link->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        link->setIcon(themedIcon(QStringLiteral("open_in_new")));
        link->setAutoRaise(true);
        link->setText(*content.link);
        link->setStyleSheet(QStringLiteral("QToolButton { color: palette(highlight); text-decoration: underline; }"));
        link->setMaximumWidth(480);
        // The click handler needs its own copy, because the content struct is a local of rebuild
        // and is gone by the time of a click.
        const QString target = *content.link;
        connect(link, &QToolButton::clicked, this, [this, target] { openPropertiesLink(target, opener_); });
        // A tool button centres its text, so it keeps to its text's width at the start of the row.
        section(QStringLiteral("Link"), link, Qt::AlignLeft);
    }
    if (content.evidence) {
        // Stays absent without a scope or until the folder is known; the change notice then
        // rebuilds this section with it.
        const std::optional<QString> folder = projectFolder_ ? projectFolder_->state() : std::nullopt;
        column->addWidget(new EvidenceSectionWidget(content.evidence, folder, systemEvidenceOpenSeams()));
    }
    if (!content.tags.isEmpty()) {
        QStringList chips;
        // The label renders rich text, so each tag is escaped first: "R&D" must not be read as the
        // start of an entity. The no-break spaces serve as side padding within the coloured
        // background.
        for (const QString& tag : content.tags)
            chips.append(QStringLiteral("<span style=\"background-color: palette(alternate-base);\">&nbsp;") +
                         escapeHtml(tag) + QStringLiteral("&nbsp;</span>"));
        auto* tags = new QLabel(chips.join(QStringLiteral(" ")));
        tags->setObjectName(QStringLiteral("node_properties_tags"));
        tags->setTextFormat(Qt::RichText);
        tags->setWordWrap(true);
        QFont small = tags->font();
        small.setPixelSize(12);
        tags->setFont(small);
        section(QStringLiteral("Tags"), tags);
    }
    if (!content.attributes.isEmpty()) {
        auto* rows = new QWidget;
        rows->setObjectName(QStringLiteral("node_properties_attributes"));
        auto* grid = new QGridLayout(rows);
        grid->setContentsMargins(0, 0, 0, 0);
        grid->setColumnMinimumWidth(0, kAttributeKeyWidth);
        grid->setColumnStretch(1, 1);
        for (int row = 0; row < content.attributes.size(); ++row) {
            // Each key has the same fixed width as the column's minimum, so values start at one
            // line however long the keys are. The values take the remaining width and wrap.
            auto* key = mutedLabel(content.attributes[row].key);
            key->setFixedWidth(kAttributeKeyWidth);
            QFont keyFont = key->font();
            keyFont.setWeight(QFont::DemiBold);
            key->setFont(keyFont);
            auto* value = new QLabel(content.attributes[row].value);
            // Markup in a value is shown as typed rather than rendered.
            value->setTextFormat(Qt::PlainText);
            value->setWordWrap(true);
            grid->addWidget(key, row, 0, Qt::AlignTop);
            grid->addWidget(value, row, 1, Qt::AlignTop);
        }
        section(QStringLiteral("Attributes"), rows);
    }
    if (content.detailHtml) section(QStringLiteral("Details"), preview(*content.detailHtml, QStringLiteral("node_properties_detail")));
    auto* note = new QWidget;
    auto* noteColumn = new QVBoxLayout(note);
    noteColumn->setContentsMargins(0, 0, 0, 0);
    if (content.noteHtml)
        noteColumn->addWidget(preview(*content.noteHtml, QStringLiteral("node_properties_note")));
    else
        noteColumn->addWidget(mutedLabel(QStringLiteral("No note yet. Use AI Research to generate one.")));
    if (sources_.scope) {
        auto* research = new QToolButton;
        research->setObjectName(QStringLiteral("node-properties-ai-research-button"));
        research->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        research->setIcon(themedIcon(QStringLiteral("auto_awesome")));
        research->setText(QStringLiteral("AI Research"));
        research->setAutoRaise(true);
        connect(research, &QToolButton::clicked, this, &NodePropertiesPanel::openResearch);
        noteColumn->addWidget(research, 0, Qt::AlignLeft);
    }
    section(QStringLiteral("Note"), note);
    // Shown for existing rows, or empty when the panel was opened from the AI badge.
    if (!contributions_.isEmpty() || sources_.showContributions) {
        // The divider separates the contributions from the node's own properties, so it is left
        // out when the node has none.
        if (!content.isEmpty()) {
            auto* divider = new QFrame;
            divider->setFrameShape(QFrame::HLine);
            divider->setObjectName(QStringLiteral("node_properties_contributions_divider"));
            column->addWidget(divider);
        }
        // Remembered so that the delayed scroll can find the section; while it is null that scroll
        // does nothing.
        contributionsSection_ = new AiContributionsSection(contributions_, sources_.clock);
        column->addWidget(contributionsSection_);
    }
    // The resizable scroll area stretches a short body to the view's height; the stretch takes up
    // the spare space so that the sections stay together at the top.
    column->addStretch(1);
    // The body is handed over only after its layout is filled, since QScrollArea expects the
    // widget's layout to be in place by then.
    scroll->setWidget(body);
    outer->addWidget(scroll, 1);
    body_ = scroll;
}

// The size is applied after the flag is stored because applySize reads it. The button is null in
// the empty state.
void NodePropertiesPanel::onExpandToggle(bool expanded) {
    expanded_ = expanded;
    if (expandToggle_) expandToggle_->setExpanded(expanded);
    applySize();
}

// Fits the panel to the top-level window of its parent, and is run after each build and each
// toggle. The empty state and a panel without a parent are left at the dialog's own size.
void NodePropertiesPanel::applySize() {
    if (empty_ || !parentWidget()) return;
    QWidget* window = parentWidget()->window();
    const PanelConstraints limits = nodePropertiesConstraints(window->size(), expanded_);
    // The limits go in before the resize, because Qt holds a resize to the minimum and maximum in
    // force at that moment.
    setMinimumSize(limits.minimum);
    setMaximumSize(limits.maximum);
    if (expanded_) {
        resize(limits.maximum);
        move(window->mapToGlobal(QPoint(0, 0)));
    } else {
        // The width is always the maximum, and the height is the content's up to the maximum. With
        // limits of 520 by 560, a hint of 300 by 400 gives 520 by 400, and a hint of 300 by 900
        // gives 520 by 560.
        resize(limits.maximum.boundedTo(sizeHint().expandedTo(QSize(limits.maximum.width(), 0))));
        // Centring uses the panel's own rectangle, so it has to come after the resize.
        move(window->mapToGlobal(window->rect().center()) - rect().center());
    }
}

// The panel deletes itself on closing, so the returned pointer is good only until then and the
// caller must not delete it.
NodePropertiesPanel* openNodePropertiesPanel(QWidget* parent, const MapNode& node, NodePropertiesSources sources) {
    auto* panel = new NodePropertiesPanel(node, parent, platformUrlOpener(), std::move(sources));
    panel->setAttribute(Qt::WA_DeleteOnClose);
    openDismissibleDialog(panel);
    return panel;
}

}  // namespace tarnwell
