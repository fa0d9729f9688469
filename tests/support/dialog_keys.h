#pragma once
// Keys pressed in a dialog as a user presses them: where the keyboard focus is.

#include <QCoreApplication>
#include <QDialog>
#include <QTest>

#include <optional>

namespace tarnwell::test {

// Presses Return in the shown dialog; the code it finished with, or none when it is still open.
inline std::optional<int> answerToReturn(QDialog* dialog) {
    std::optional<int> answer;
    QObject::connect(dialog, &QDialog::finished, [&answer](int result) { answer = result; });
    if (!dialog->isVisible()) dialog->show();
    QCoreApplication::processEvents();
    QWidget* focused = dialog->focusWidget();
    QTest::keyClick(focused ? focused : dialog, Qt::Key_Return);
    QCoreApplication::processEvents();
    return answer;
}

}  // namespace tarnwell::test
