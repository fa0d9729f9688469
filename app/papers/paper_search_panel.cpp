/*
 * Builds a dialog that runs one search over its queries and shows the state of that search as its
 * body. The constructor lays out the fixed header and an empty body layout, then either starts a
 * search or shows the notice that article data is off. runSearch puts the panel in the running
 * state and detaches a coroutine, which stores its outcome in search_. Each such change goes
 * through showBody, which replaces the body widget and ends in applySize, since the collapsed
 * height depends on the content. A generation counter decides which coroutine may still write to
 * the panel.
 */
#include "app/papers/paper_search_panel.h"

#include "app/chat/chat_message_view.h"
#include "app/core/async.h"
#include "app/llm/article_data_settings.h"
#include "app/papers/article_data_texts.h"
#include "app/papers/paper_providers.h"
#include "app/papers/search_terms.h"
#include "app/ui/busy_spinner_widget.h"
#include "app/ui/dismissible_dialog.h"
#include "app/ui/panel_header_widget.h"

#include <QFrame>
#include <QLabel>
#include <QPainter>
#include <QResizeEvent>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

namespace tarnwell {

namespace {

// One line, cut with an ellipsis to the width it is given.
class ElidedLabel : public QLabel {
public:
    explicit ElidedLabel(QString text) : full_(std::move(text)) {
        setTextFormat(Qt::PlainText);
        // A plain-text QLabel otherwise asks for the width of its whole text as its minimum. With
        // this and the Ignored policy a long query cannot widen the panel, and the shortened text
        // set on resize does not affect the width the label is given.
        setMinimumWidth(1);
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        setToolTip(full_);
        setText(full_);
    }
    const QString& fullText() const { return full_; }

protected:
    // Cuts from full_ rather than from the text on show, so words come back when the label grows.
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        setText(fontMetrics().elidedText(full_, Qt::ElideRight, event->size().width()));
    }

private:
    QString full_;
};

// An open book: two pages meeting at the spine.
QPixmap bookIcon(const QColor& colour, qreal devicePixelRatio) {
    // The pixmap is sized in device pixels, while the points below stay in a 20 by 20 logical
    // square: at a ratio of 2 it holds 40 by 40 pixels.
    QPixmap pixmap(QSize(20, 20) * devicePixelRatio);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(colour, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    const QPolygonF left({QPointF(10, 5.5), QPointF(6, 4), QPointF(2, 4.5), QPointF(2, 15.5), QPointF(6, 15),
                          QPointF(10, 16.5)});
    const QPolygonF right({QPointF(10, 5.5), QPointF(14, 4), QPointF(18, 4.5), QPointF(18, 15.5), QPointF(14, 15),
                           QPointF(10, 16.5)});
    painter.drawPolygon(left);
    painter.drawPolygon(right);
    return pixmap;
}

QFrame* divider() {
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    // A plain frame draws its line in the foreground role, so this gives the divider the palette's
    // Mid colour.
    line->setForegroundRole(QPalette::Mid);
    return line;
}

}  // namespace

PanelConstraints paperSearchPanelConstraints(QSize window, bool expanded) {
    const int width = std::clamp(window.width() - 80, 0, 560);
    const double sideHeight = sidePanelMaxHeight(window, 400, 0.8);
    // The inner max keeps the upper bound from falling below the lower one, which std::clamp does
    // not allow: a window 30 high would give -18 and is held at 0.
    const int height = std::clamp(int(sideHeight), 0, std::max(0, window.height() - 48));
    return expandedPanelConstraints({QSize(0, 0), QSize(width, height)}, expanded, window);
}

PaperSearchPanel::PaperSearchPanel(ProviderScope& scope, QList<GroundingQuery> queries, QWidget* parent)
    : FramedDialog(parent), scope_(&scope), queries_(std::move(queries)) {
    setObjectName(QStringLiteral("find_papers_panel"));
    setWindowTitle(QStringLiteral("Find papers"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto* titles = new QWidget;
    auto* titleColumn = new QVBoxLayout(titles);
    titleColumn->setContentsMargins(0, 0, 0, 0);
    titleColumn->setSpacing(0);
    auto* title = new QLabel(QStringLiteral("Find papers"));
    QFont titleFont = title->font();
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    titleColumn->addWidget(title);
    auto* subtitle = new ElidedLabel(firstQuery());
    subtitle->setObjectName(QStringLiteral("find_papers_subtitle"));
    subtitle->setForegroundRole(QPalette::PlaceholderText);
    titleColumn->addWidget(subtitle);
    auto* book = new QLabel;
    book->setPixmap(bookIcon(palette().color(QPalette::Highlight), devicePixelRatioF()));
    expandToggle_ = new ExpandToggleButton(false, [this](bool expanded) { setExpanded(expanded); }, 18);
    expandToggle_->setObjectName(QStringLiteral("find_papers_expand"));
    outer->addWidget(new PanelHeader(titles, book, {expandToggle_}, true, [this] { reject(); }));
    outer->addWidget(divider());

    bodyLayout_ = new QVBoxLayout;
    bodyLayout_->setContentsMargins(0, 0, 0, 0);
    outer->addLayout(bodyLayout_, 1);

    // The setting is read once, here. When it is off, search_ stays empty, and showBody takes that
    // as the turned-off state. Both branches need bodyLayout_, so this comes last.
    if (scope.read(articleDataSettingsProvider)->state().enabled)
        runSearch();
    else
        showBody();
}

QString PaperSearchPanel::firstQuery() const { return queries_.isEmpty() ? QString() : queries_.first().text; }

void PaperSearchPanel::setExpanded(bool expanded) {
    expanded_ = expanded;
    expandToggle_->setExpanded(expanded);
    applySize();
}

// The running state is set before the coroutine starts, because an outcome that arrives at once
// would otherwise be overwritten by the spinner. Raising generation_ does not stop an earlier
// search; it makes that search's number stale, so its result is discarded.
void PaperSearchPanel::runSearch() {
    search_ = Running{};
    showBody();
    detach(search(++generation_));
}

// The panel can be destroyed or a newer search started during either co_await. After each one,
// self is tested before generation_, because generation_ is a member of the panel that may be
// gone.
QCoro::Task<> PaperSearchPanel::search(int generation) {
    QPointer<PaperSearchPanel> self(this);
    QPointer<ProviderScope> scope = scope_;
    if (!scope) co_return;
    auto [query, weights] = combineSearchTerms(queries_);
    const PaperSearchFunction find = *scope->read(paperSearchProvider);
    const CorpusStoreFuture opening = *scope->read(corpusStoreProvider);
    SearchState outcome;
    try {
        auto waiting = opening.wait();
        const std::shared_ptr<CorpusStore> store = co_await std::move(waiting);
        if (!self || generation != generation_) co_return;
        // The could-not-reach text names the store's host; with no host there is nothing to try.
        downloadBase_ = store->downloadBase();
        if (!downloadBase_) {
            outcome = Unavailable{};
        } else {
            auto finding = find(query, weights);
            QList<PaperHit> hits = co_await std::move(finding);
            outcome = std::move(hits);
        }
    } catch (...) {
        outcome = std::current_exception();
    }
    // This check stands after the catch block so that it covers failures as well as results: a
    // late error from an old search must not replace a newer list.
    if (!self || generation != generation_) co_return;
    search_ = std::move(outcome);
    showBody();
}

void PaperSearchPanel::showBody() {
    if (body_) {
        bodyLayout_->removeWidget(body_);
        // Deletion is deferred because the retry callback of the old body can be what led here,
        // through runSearch, and its widget must outlive that call.
        body_->deleteLater();
    }
    const auto message = [](const QString& text, std::function<void()> retry) {
        auto* holder = new QWidget;
        auto* column = new QVBoxLayout(holder);
        column->setContentsMargins(0, 0, 0, 0);
        column->addWidget(new RetryMessageRow(text, std::move(retry)));
        column->addStretch(1);
        return holder;
    };
    // The empty optional has to be ruled out first, as the later branches dereference search_.
    // They then exclude the variant's alternatives one by one, which leaves the list of hits for
    // std::get.
    if (!search_) {
        body_ = message(QStringLiteral("Article data is turned off \u2014 turn it on in Settings \u2192 AI."), {});
    } else if (std::holds_alternative<Unavailable>(*search_)) {
        body_ = message(articleDataUnavailableText(), {});
    } else if (std::holds_alternative<Running>(*search_)) {
        auto* holder = new QWidget;
        auto* column = new QVBoxLayout(holder);
        auto* spinner = new BusySpinner(28);
        spinner->setObjectName(QStringLiteral("find_papers_progress"));
        column->addStretch(1);
        column->addWidget(spinner, 0, Qt::AlignCenter);
        column->addStretch(1);
        body_ = holder;
    } else if (const auto* error = std::get_if<std::exception_ptr>(&*search_)) {
        // If opening the store threw, downloadBase_ keeps its earlier value, which is empty on a
        // first search.
        body_ = message(searchErrorText(*error, articleDataDomain(downloadBase_)), [this] { runSearch(); });
    } else if (const auto& hits = std::get<QList<PaperHit>>(*search_); hits.isEmpty()) {
        body_ = message(QStringLiteral("No papers found for \u201C") + firstQuery() + QStringLiteral("\u201D."), {});
    } else {
        auto* scroll = new QScrollArea;
        scroll->setObjectName(QStringLiteral("find_papers_list"));
        scroll->setWidgetResizable(true);
        scroll->setFrameShape(QFrame::NoFrame);
        auto* list = new QWidget;
        auto* column = new QVBoxLayout(list);
        column->setContentsMargins(0, 4, 0, 4);
        column->setSpacing(0);
        for (qsizetype i = 0; i < hits.size(); ++i) {
            // Dividers go between tiles only: three hits get two.
            if (i > 0) column->addWidget(divider());
            column->addWidget(new PaperHitTile(hits[i]));
        }
        column->addStretch(1);
        scroll->setWidget(list);
        body_ = scroll;
    }
    bodyLayout_->addWidget(body_);
    applySize();
}

// Does nothing without a parent, since the limits and the position both come from the parent's
// window.
void PaperSearchPanel::applySize() {
    if (!parentWidget()) return;
    QWidget* window = parentWidget()->window();
    const PanelConstraints limits = paperSearchPanelConstraints(window->size(), expanded_);
    setMinimumSize(limits.minimum);
    setMaximumSize(limits.maximum);
    QSize size = limits.maximum;
    // A message or the spinner takes the height it needs; only a list of hits fills the panel.
    const bool list = search_ && std::holds_alternative<QList<PaperHit>>(*search_) &&
                      !std::get<QList<PaperHit>>(*search_).isEmpty();
    if (!expanded_ && !list && layout()) {
        // Wrapped text gets taller as it gets narrower, so the height is asked for at the width
        // the panel will have. With heights from 0 to 480 allowed, a need of 130 gives 130 and a
        // need of 900 gives 480.
        const int needed = layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(size.width())
                                                         : layout()->totalSizeHint().height();
        size.setHeight(std::clamp(needed, limits.minimum.height(), limits.maximum.height()));
    }
    // Resizing comes before moving because the centring below uses the panel's new rect. For a
    // window centre at (500, 400) and a panel of 560 by 300, whose centre is (279, 149), the top
    // left lands at (221, 251).
    resize(size);
    if (expanded_)
        move(window->mapToGlobal(QPoint(0, 0)));
    else
        move(window->mapToGlobal(window->rect().center()) - rect().center());
}

// The panel deletes itself when closed, so the returned pointer does not own it and is valid only
// until then.
PaperSearchPanel* openPaperSearchPanel(ProviderScope& scope, QWidget* parent, QList<GroundingQuery> queries) {
    auto* panel = new PaperSearchPanel(scope, std::move(queries), parent);
    panel->setAttribute(Qt::WA_DeleteOnClose);
    openDismissibleDialog(panel);
    return panel;
}

}  // namespace tarnwell
