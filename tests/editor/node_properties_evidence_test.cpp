// The evidence rows of the properties panel follow the map's project folder as it becomes known here.

#include "app/analysis/project/project_folder_of_map.h"
#include "app/editor/node_properties_panel.h"
#include "app/model/reserved_attributes.h"
#include "tests/editor/canvas_test_support.h"
#include "tests/editor/editor_fixtures.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPointer>
#include <QTemporaryDir>
#include <QToolButton>

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

// Gives the tests a shown window and a temporary project folder that really holds shop/cart.py,
// the file the first test cites.
class PropertiesEvidence : public test::OpenedMapFixture {
protected:
    void SetUp() override {
        OpenedMapFixture::SetUp();
        window_.resize(1000, 800);
        window_.show();
        ASSERT_TRUE(QDir(project_.path()).mkpath(QStringLiteral("shop")));
        QFile file(project_.filePath(QStringLiteral("shop/cart.py")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    NodePropertiesPanel* openPanel(const QString& evidence) {
        MapNode node = test::makeNode(QStringLiteral("a"), QStringLiteral("root"));
        node.mapId = QStringLiteral("m1");
        node.noteHtml = QString();
        // The evidence goes in as raw attribute text, so a test can also pass text that is not a
        // JSON list.
        node.attributes = {{QString::fromUtf16(kAnalysisEvidenceKey), evidence}};
        NodePropertiesSources sources;
        sources.scope = &scope;
        sources.mapId = QStringLiteral("m1");
        return openNodePropertiesPanel(&window_, node, sources);
    }
    // Looks the buttons up afresh on each call, because the panel may rebuild its rows and leave
    // an older list dangling.
    static QList<QToolButton*> openButtons(const QWidget* panel) {
        return panel->findChildren<QToolButton*>(QStringLiteral("evidence-open"));
    }
    // isVisibleTo asks whether the label would show if the panel did, so the answer does not
    // depend on the panel itself being visible. A missing label counts as not shown.
    static bool reasonShown(const QWidget* panel) {
        const auto* reason = panel->findChild<QLabel*>(QStringLiteral("node-evidence-reason"));
        return reason && reason->isVisibleTo(panel);
    }

    QTemporaryDir project_;
    QWidget window_;
};

TEST_F(PropertiesEvidence, RowsOpenFilesOnlyOnceTheProjectFolderIsKnownHere) {
    const QPointer<NodePropertiesPanel> panel = openPanel(QStringLiteral(R"(["shop/cart.py", " ", 7])"));
    EXPECT_FALSE(panel->isEmptyState()) << "a node citing a file has something to show";
    ASSERT_EQ(openButtons(panel).size(), 1) << "blank and non-text entries are no files";
    // The row is listed while the folder is unknown, but its relative path cannot be resolved yet,
    // so the button is disabled and a reason is given.
    EXPECT_FALSE(openButtons(panel)[0]->isEnabled());
    EXPECT_TRUE(reasonShown(panel));

    scope.read(projectFolderOfMap(QStringLiteral("m1")))->set(project_.path());
    // Lets updates queued by the new folder run before the rows are read again.
    QCoreApplication::processEvents();
    ASSERT_EQ(openButtons(panel).size(), 1);
    EXPECT_TRUE(openButtons(panel)[0]->isEnabled());
    EXPECT_FALSE(reasonShown(panel));

    // Rebuilt while shown, the panel keeps the size it gets when it opens with the same content.
    const QPointer<NodePropertiesPanel> fresh = openPanel(QStringLiteral(R"(["shop/cart.py", " ", 7])"));
    QCoreApplication::processEvents();
    EXPECT_EQ(panel->size(), fresh->size());
    fresh->close();
    panel->close();
}

TEST_F(PropertiesEvidence, AnAttributeNamingNoFileLeavesTheEmptyState) {
    // An empty list, text that does not parse, and a list whose only entries are a blank and a
    // number.
    for (const char* evidence : {"[]", "not json", R"([" ", 3])"}) {
        SCOPED_TRACE(evidence);
        const QPointer<NodePropertiesPanel> panel = openPanel(QString::fromUtf8(evidence));
        EXPECT_TRUE(panel->isEmptyState());
        panel->close();
    }
}

}  // namespace
}  // namespace tarnwell
