#pragma once
// "Extend from code": one manual expansion of an analysed node, run while the dialog shows and
// offered for review. It holds the model while it works, explains every refusal and failure, and
// Accept writes the proposal as one undoable edit.

#include "app/analysis/engine/manual_expansion.h"
#include "app/analysis/project/extend_from_code.h"
#include "app/model/map_document.h"
#include "app/ui/framed_dialog.h"

#include <QDialog>
#include <QPointer>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

class QLabel;
class QPushButton;
class QScrollArea;

namespace tarnwell {

class ProviderScope;

// n, the singular or the plural, then the suffix: "1 child to add", "3 nodes to update".
QString countPhrase(int n, const QString& singular, const QString& plural, const QString& suffix);
// What an update changes, joined with " · ".
QString changePhrases(const ProposalUpdate& update);
// "Your title and description stays."
QString keptLine(const ProposalKept& kept);
// The notes under the review lists, in order.
QStringList proposalNotes(const ManualExpansionProposal& proposal);

// "2 tool calls · code_search".
QString toolCallLine(int calls, const QString& lastTool);

// What the body shows, first match wins.
enum class ExtendFromCodeBody { busy, refusal, preparing, stopped, failed, empty, proposal, working };
// The state's last result; none before the first.
std::optional<ManualExpansionResult> resultOf(const ExtendFromCodeState& state);
ExtendFromCodeBody extendFromCodeBodyOf(const ExtendFromCodeState& state);

class ExtendFromCodeDialog : public FramedDialog {
    Q_OBJECT
public:
    ExtendFromCodeDialog(ProviderScope& scope, MapDocument map, QString sheetId, MapNode node, QWidget* parent);
    ~ExtendFromCodeDialog() override;

    ExtendFromCodeState& state() const { return *state_; }
    ExtendFromCodeBody shownBody() const { return shownBody_; }
    bool applying() const { return applying_; }

    // Starts or repeats the expansion; nothing while one runs.
    void run();
    void stop();
    // Writes the shown proposal.
    void apply();
    // Asks for the moved project folder, then runs again.
    void relocateAndRun();

    void done(int result) override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    static QCoro::Task<> applyProposal(QPointer<ExtendFromCodeDialog> dialog, QPointer<ProviderScope> scope,
                                       std::shared_ptr<ManualExpansion> session, ManualExpansionProposal proposal,
                                       QString mapId, QString sheetId);
    void refresh();
    void rebuildBody(ExtendFromCodeBody body);
    QWidget* refusalBody(const QString& error);
    QWidget* workingBody();
    QWidget* proposalBody(const ManualExpansionProposal& proposal);
    void closeSession();
    void applySize();

    QPointer<ProviderScope> scope_;
    MapDocument map_;
    QString sheetId_;
    MapNode node_;
    std::optional<QString> projectFolder_;
    std::shared_ptr<ModelActivityRegistry> registry_;
    std::shared_ptr<const Clock> clock_;
    ManualExpansionLink link_;
    std::unique_ptr<ExtendFromCodeState> state_;
    bool applying_ = false;
    bool startedOnce_ = false;
    bool closed_ = false;
    ExtendFromCodeBody shownBody_ = ExtendFromCodeBody::preparing;
    QString shownKey_;
    QScrollArea* bodyScroll_;
    QPointer<QLabel> toolLine_;
    QPushButton* cancel_;
    QPushButton* accept_;
    QWidget* acceptSpinner_;
};

// Asks first when the code would leave the computer, then shows the dialog over `from`'s window.
QCoro::Task<> openExtendFromCodeDialog(QPointer<QWidget> from, ProviderScope& scope, MapDocument map, QString sheetId,
                                       MapNode node);
// Registers the dialog as the editor's Extend-from-code opener.
void installExtendFromCodeDialog(ProviderScope& scope);

}  // namespace tarnwell
