// The dialogs are built and answered without being shown.

#include "host/plugins/file_dialog_plugin.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>

namespace tarnwell::host {
namespace {

TEST(FileDialogPluginTest, NameFiltersFromLabelsAndPatterns) {
    const QVariantList filters{
        QVariantMap{{QStringLiteral("label"), QStringLiteral("Mind maps")},
                    {QStringLiteral("patterns"), QStringList{QStringLiteral("*.mm"), QStringLiteral("xmind")}}},
        QVariantMap{{QStringLiteral("label"), QStringLiteral("Nothing")}, {QStringLiteral("patterns"), QStringList{}}},
        QVariantMap{{QStringLiteral("patterns"), QStringList{QStringLiteral(".json")}}},
    };
    // Patterns are brought to the "*.ext" form whether they come as "*.mm", "xmind" or ".json".
    // The entry with an empty pattern list is dropped, since it would match nothing, and the entry
    // without a label shows its pattern, "*.json", in the label's place.
    EXPECT_EQ(fileDialogNameFilters(filters),
              (QStringList{QStringLiteral("Mind maps (*.mm *.xmind)"), QStringLiteral("*.json (*.json)")}));
}

TEST(FileDialogPluginTest, EachMethodBuildsItsKindOfDialog) {
    QTemporaryDir dir;
    const QVariantMap common{{QStringLiteral("title"), QStringLiteral("Pick")},
                             {QStringLiteral("initialDirectory"), dir.path()}};

    QVariantMap openMany = common;
    openMany.insert(QStringLiteral("multiple"), true);
    // The dialog is created without a parent, so the test owns it and the unique_ptr deletes it.
    std::unique_ptr<QFileDialog> open(createFileDialog(QStringLiteral("openFile"), openMany, nullptr));
    ASSERT_TRUE(open);
    EXPECT_EQ(open->acceptMode(), QFileDialog::AcceptOpen);
    EXPECT_EQ(open->fileMode(), QFileDialog::ExistingFiles);
    EXPECT_EQ(open->windowTitle(), QStringLiteral("Pick"));
    // Both sides go through QDir so that they are compared in the same absolute form.
    EXPECT_EQ(open->directory().absolutePath(), QDir(dir.path()).absolutePath());

    QVariantMap saveArguments = common;
    saveArguments.insert(QStringLiteral("suggestedName"), QStringLiteral("branch.mm"));
    std::unique_ptr<QFileDialog> save(createFileDialog(QStringLiteral("saveFile"), saveArguments, nullptr));
    ASSERT_TRUE(save);
    EXPECT_EQ(save->acceptMode(), QFileDialog::AcceptSave);
    // The suggested name is resolved against the initial directory, so the dialog already has a
    // full path selected before anyone touches it.
    EXPECT_EQ(save->selectedFiles(), QStringList{QDir(dir.path()).filePath(QStringLiteral("branch.mm"))});

    std::unique_ptr<QFileDialog> folder(createFileDialog(QStringLiteral("pickFolder"), common, nullptr));
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->fileMode(), QFileDialog::Directory);

    // A method name that stands for no dialog yields a null pointer, so callers have to check
    // before using the result.
    EXPECT_EQ(createFileDialog(QStringLiteral("format"), common, nullptr), nullptr);
}

TEST(FileDialogPluginTest, ACancelledDialogAnswersNullAndAnAcceptedOneItsPath) {
    QTemporaryDir dir;
    const QVariantMap arguments{{QStringLiteral("initialDirectory"), dir.path()},
                                {QStringLiteral("suggestedName"), QStringLiteral("out.mm")}};
    // The same save dialog is closed both ways. Cancelling is a successful answer with a null
    // value, not an error, so a caller tells the two apart by the value alone.
    for (const bool accept : {false, true}) {
        SCOPED_TRACE(accept);
        QFileDialog* dialog = createFileDialog(QStringLiteral("saveFile"), arguments, nullptr);
        std::optional<bridge::MethodResult> answer;
        answerWhenClosed(dialog, QStringLiteral("saveFile"), [&](const bridge::MethodResult& r) { answer = r; });
        // QFileDialog makes done() protected, while it is public in QDialog. The cast only gets
        // past the access check; the call is virtual and still runs the file dialog's version.
        static_cast<QDialog*>(dialog)->done(accept ? QDialog::Accepted : QDialog::Rejected);
        // No event loop runs between closing and this check, so the answer has to be delivered
        // from within done(). The assertion also protects the optional from being read while
        // empty.
        ASSERT_TRUE(answer);
        ASSERT_TRUE(answer->isSuccess());
        if (accept)
            EXPECT_EQ(answer->value().toString(), QDir(dir.path()).filePath(QStringLiteral("out.mm")));
        else
            EXPECT_TRUE(answer->value().isNull());
        // Deletions requested with deleteLater wait for an event loop, which this test does not
        // run, so they are carried out here before the next pass.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

}  // namespace
}  // namespace tarnwell::host
