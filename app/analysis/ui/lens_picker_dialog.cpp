/*
 * Shows one large button per offered lens and hands the choice to a waiting coroutine. pickerParts
 * builds the widgets before the dialog exists, and the constructor then finds them by object name
 * to connect them. A click stores the lens and accepts the dialog; pickAnotherLens resumes when it
 * closes and turns the stored lens, a cancel or a vanished window into its optional result.
 */
#include "app/analysis/ui/lens_picker_dialog.h"

#include "app/ui/awaited_dialog.h"
#include "app/ui/plain_label.h"
#include "app/ui/themed_icon.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace tarnwell {

namespace {

// Mouse events pass through the label to the button beneath, so a click on the icon or a text
// still presses the entry.
QLabel* passiveLabel(const QString& text) {
    QLabel* label = plainLabel(text, {}, LabelWrap::none);
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    return label;
}

// A button sized by the wrapped texts it holds, which a plain button's size hint ignores.
class LensEntryButton : public QPushButton {
public:
    // The size policy has to announce height-for-width as well, because a surrounding layout
    // consults it when it shares out the height.
    LensEntryButton() {
        QSizePolicy policy = sizePolicy();
        policy.setHeightForWidth(true);
        policy.setVerticalPolicy(QSizePolicy::Minimum);
        setSizePolicy(policy);
    }
    bool hasHeightForWidth() const override { return true; }
    // This and the two hints below use the layout unchecked, so lensEntry must install its row
    // before the button is measured.
    int heightForWidth(int width) const override { return layout()->totalHeightForWidth(width); }
    QSize sizeHint() const override { return layout()->totalSizeHint(); }
    QSize minimumSizeHint() const override { return layout()->totalMinimumSize(); }
};

// A flat entry tappable as a whole: icon, then the title with the blurb beneath.
QPushButton* lensEntry(AnalysisLens lens) {
    auto* entry = new LensEntryButton;
    entry->setObjectName(QStringLiteral("ca_pick_lens_") + name(lens));
    entry->setFlat(true);
    entry->setCursor(Qt::PointingHandCursor);
    const LensInfo& info = lensInfoOf(lens);
    // The button has no text of its own, only child labels, so assistive tools need the name set
    // here.
    entry->setAccessibleName(info.title);
    auto* row = new QHBoxLayout(entry);
    row->setContentsMargins(12, 8, 12, 8);
    row->setSpacing(16);
    auto* icon = passiveLabel(QString());
    icon->setPixmap(themedIcon(lensInfoOf(lens).icon).pixmap(24, 24));
    row->addWidget(icon, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(passiveLabel(info.title));
    auto* blurb = passiveLabel(info.blurb);
    blurb->setWordWrap(true);
    blurb->setForegroundRole(QPalette::PlaceholderText);
    texts->addWidget(blurb);
    row->addLayout(texts, 1);
    return entry;
}

AppDialogParts pickerParts(const QList<AnalysisLens>& lenses, const QString& projectName) {
    auto* content = new QWidget;
    // Wide enough that each lens's blurb wraps to a line or two.
    content->setMinimumWidth(420);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(plainLabel(QStringLiteral("Adds a sheet to this map with ") + projectName +
                                   QStringLiteral(" read again under the lens you choose. The sheets already here "
                                                  "are not touched.")));
    column->addSpacing(8);
    for (const AnalysisLens lens : lenses) column->addWidget(lensEntry(lens));
    AppDialogParts parts;
    parts.title = new QLabel(QStringLiteral("Analyse another lens"));
    parts.content = content;
    parts.actions = {textButton(QStringLiteral("Cancel"), QStringLiteral("ca_lens_picker_cancel"))};
    parts.scrollable = true;
    return parts;
}

}  // namespace

// The names looked up here must match those given in lensEntry and pickerParts, since the results
// are used without a null check. Each lens should be listed once: findChild returns a single
// match, so a repeated name would leave one of the entries unconnected.
LensPickerDialog::LensPickerDialog(const QList<AnalysisLens>& lenses, const QString& projectName, QWidget* parent)
    : AppDialog(pickerParts(lenses, projectName), parent) {
    setObjectName(QStringLiteral("ca_lens_picker"));
    for (const AnalysisLens lens : lenses)
        connect(findChild<QPushButton*>(QStringLiteral("ca_pick_lens_") + name(lens)), &QPushButton::clicked, this,
                [this, lens] {
                    // Stored before accept(), so the choice is in place for whatever resumes when
                    // the dialog closes.
                    chosen_ = lens;
                    accept();
                });
    connect(findChild<QPushButton*>(QStringLiteral("ca_lens_picker_cancel")), &QPushButton::clicked, this,
            &QDialog::reject);
}

// The arguments are taken by value because the coroutine outlives the call that started it; a
// reference could dangle across the wait.
QCoro::Task<std::optional<AnalysisLens>> pickAnotherLens(QPointer<QWidget> context, QList<AnalysisLens> lenses,
                                                         QString projectName) {
    if (lenses.isEmpty() || !context) co_return std::nullopt;
    QPointer<LensPickerDialog> dialog = new LensPickerDialog(lenses, projectName, context->window());
    auto closed = awaitDialog(dialog);
    const std::optional<int> answer = co_await std::move(closed);
    // The dialog is a child of the context's window and can be destroyed with it during the wait,
    // so it is checked again before use.
    if (!dialog) co_return std::nullopt;
    const std::optional<AnalysisLens> lens = dialog->chosen();
    dialog->deleteLater();
    // An empty answer compares unequal to Accepted, so it ends the same way as Cancel.
    if (answer != QDialog::Accepted || !context) co_return std::nullopt;
    co_return lens;
}

}  // namespace tarnwell
