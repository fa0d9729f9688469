#include "app/editor/commands/append_detail_command.h"
#include "app/editor/commands/append_note_command.h"
#include "app/editor/commands/html_paragraph.h"
#include "app/editor/commands/rename_node_command.h"
#include "app/editor/commands/restyle_node_command.h"
#include "app/editor/commands/set_detail_command.h"
#include "app/editor/commands/set_icons_command.h"
#include "app/editor/commands/set_link_command.h"
#include "app/editor/commands/set_note_command.h"
#include "app/editor/commands/set_tags_command.h"
#include "app/editor/commands/toggle_collapsed_command.h"
#include "app/editor/undo_history.h"
#include "../db/map_fixture.h"

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <functional>

using namespace tarnwell;
using namespace tarnwell::test;

namespace {

using Make = std::function<std::shared_ptr<EditCommand>(std::shared_ptr<MapDatabase>, std::shared_ptr<SerialDbWorkQueue>,
                                                        const MapNode&)>;

struct FieldCase {
    const char* name;
    Make make;
    QString label;
    QString column;
    SqlValue afterExecute;
    bool clearsEmbedding;
};

NodeStyle boxStyle() {
    NodeStyle style;
    style.shape = NodeShape::bubble;
    style.color = QStringLiteral("#ff0000");
    return style;
}

template <class Command, class... Args>
Make make(Args... args) {
    return [=](std::shared_ptr<MapDatabase> database, std::shared_ptr<SerialDbWorkQueue> queue, const MapNode& node) {
        return std::make_shared<Command>(std::move(database), std::move(queue), node, args...);
    };
}

class NodeFieldCommandsTest : public MapFixture, public ::testing::WithParamInterface<FieldCase> {
protected:
    void SetUp() override {
        addMap(QStringLiteral("m1"));
        addSheet(QStringLiteral("s1"), QStringLiteral("m1"), QStringLiteral("a"));
        addNode(QStringLiteral("a"), QStringLiteral("m1"));
        node.id = QStringLiteral("a");
        node.mapId = QStringLiteral("m1");
        node.sheetId = QStringLiteral("s1");
        node.text = QStringLiteral("Old");
        node.noteHtml = QStringLiteral("<p>old note</p>");
        node.tags = {QStringLiteral("x")};
        node.icons = {QStringLiteral("star")};
        run(QStringLiteral("UPDATE nodes SET node_text = ?, note_html = ?, tags_json = ?, icons_json = ?, style_json = ?, "
                           "embedding = x'01' WHERE id = 'a'"),
            {node.text, *node.noteHtml, *storedJsonText(node.tags), *storedJsonText(node.icons),
             *storedJsonText(node.style)});
    }

    void settle() {
        QDeadlineTimer deadline(10'000);
        while (!history.dbWorkQueue()->isIdle() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
        ASSERT_TRUE(history.dbWorkQueue()->isIdle());
    }
    SqlRow row() { return rows(QStringLiteral("SELECT * FROM nodes WHERE id = 'a'")).value(0); }

    MapNode node;
    UndoHistory history{{}};
};

}  // namespace

TEST_P(NodeFieldCommandsTest, ExecuteUndoRedoWriteTheNewTheOldAndTheNewValueAgain) {
    const FieldCase& field = GetParam();
    SqlRow before = row();
    auto command = field.make(database_, history.dbWorkQueue(), node);
    EXPECT_EQ(command->label(), field.label);

    clock_->setMilliseconds(1'800'000'000'000);
    history.push(command);
    settle();
    SqlRow executed = row();
    EXPECT_EQ(executed.value(field.column), field.afterExecute);
    EXPECT_EQ(executed.value(QStringLiteral("embedding")),
              field.clearsEmbedding ? SqlValue() : SqlValue(QByteArray("\x01", 1)));
    EXPECT_NE(executed.value(QStringLiteral("modified_at")), before.value(QStringLiteral("modified_at")));

    history.undo();
    settle();
    SqlRow undone = row();
    EXPECT_EQ(undone.value(field.column), before.value(field.column));
    // Apart from the bookkeeping columns the row is back to what it was.
    for (const char* bookkeeping : {"modified_at", "embedding", "rev_counter", "rev_author", "origin_id"}) {
        undone.remove(QString::fromLatin1(bookkeeping));
        before.remove(QString::fromLatin1(bookkeeping));
    }
    EXPECT_EQ(undone, before);

    history.redo();
    settle();
    EXPECT_EQ(row().value(field.column), field.afterExecute);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, NodeFieldCommandsTest,
    ::testing::Values(
        FieldCase{"Rename", make<RenameNodeCommand>(QStringLiteral("New")), "Rename node", "node_text", QStringLiteral("New"), true},
        FieldCase{"SetNote", make<SetNoteCommand>(std::optional<QString>(QStringLiteral("<p>n</p>"))), "Update note",
                  "note_html", QStringLiteral("<p>n</p>"), true},
        FieldCase{"ClearNote", make<SetNoteCommand>(std::optional<QString>()), "Update note", "note_html", SqlValue(), true},
        FieldCase{"AppendNote", make<AppendNoteCommand>(QStringLiteral("a < b & \"c\"")), "Append AI note", "note_html",
                  QStringLiteral("<p>old note</p><p>a &lt; b &amp; &quot;c&quot;</p>"), true},
        FieldCase{"AppendDetailToNone", make<AppendDetailCommand>(QStringLiteral("d")), "Append AI detail",
                  "detail_html", QStringLiteral("<p>d</p>"), true},
        FieldCase{"SetDetail", make<SetDetailCommand>(std::optional<QString>(QStringLiteral("<b>d</b>"))),
                  "Update detail", "detail_html", QStringLiteral("<b>d</b>"), true},
        FieldCase{"SetLink", make<SetLinkCommand>(std::optional<QString>(QStringLiteral("https://example.org"))),
                  "Set link", "link", QStringLiteral("https://example.org"), false},
        FieldCase{"SetTags", make<SetTagsCommand>(QStringList{QStringLiteral("x"), QStringLiteral("y")}), "Update tags",
                  "tags_json", QStringLiteral("[\"x\",\"y\"]"), false},
        FieldCase{"SetIcons", make<SetIconsCommand>(QStringList{}), "Update icons", "icons_json", QStringLiteral("[]"), false},
        FieldCase{"Restyle", make<RestyleNodeCommand>(boxStyle()), "Restyle node", "style_json",
                  *storedJsonText(boxStyle()), false},
        FieldCase{"Collapse", make<ToggleCollapsedCommand>(), "Collapse node", "collapsed", SqlValue(qint64(1)), false}),
    [](const ::testing::TestParamInfo<FieldCase>& info) { return std::string(info.param.name); });

TEST(ToggleCollapsedCommand, ACollapsedNodeIsExpandedAndNamedSo) {
    MapNode node;
    node.collapsed = true;
    ToggleCollapsedCommand command(nullptr, SerialDbWorkQueue::create(), node);
    EXPECT_EQ(command.label(), QStringLiteral("Expand node"));
}
