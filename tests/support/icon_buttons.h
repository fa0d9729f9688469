#pragma once
// Finds the controls under a widget that a user could not name: buttons that show only an icon, a
// glyph or nothing without a bundled icon, a tooltip and an accessible name; field actions without a
// bundled icon and a text (their tooltip); entries of a button's menu without a bundled icon.

#include <QAbstractButton>
#include <QAction>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QStringList>
#include <QTabBar>
#include <QToolButton>
#include <QWidget>

#include <algorithm>

namespace tarnwell {

inline QString describeControl(const QObject* object) {
    const QString name = object->objectName().isEmpty() ? QStringLiteral("(no key)") : object->objectName();
    return QString::fromLatin1(object->metaObject()->className()) + QLatin1Char(' ') + name;
}

// Drawn from the bundled Material set, not a style's stand-in or a font's glyph.
inline bool isBundledIcon(const QIcon& icon) {
    return !icon.isNull() &&
           QFile::exists(QStringLiteral(":/assets/icons/material/") + icon.name() + QStringLiteral(".svg"));
}

// Holds a letter or a digit: a lone symbol ("\u270e", "\u22ee", "+") is a font's glyph, not a word.
inline bool hasWords(const QString& text) {
    return std::any_of(text.begin(), text.end(), [](QChar c) { return c.isLetterOrNumber(); });
}

// Shows no words of its own: none in its text, none in a label inside it.
inline bool showsNoText(const QAbstractButton* button) {
    if (hasWords(button->text())) return false;
    for (const QLabel* label : button->findChildren<QLabel*>())
        if (hasWords(label->text())) return false;
    return true;
}

// Only what root shows: a hidden control may not be filled in until it is shown.
inline QStringList unnamedIconControls(const QWidget* root) {
    QStringList found;
    for (const QAbstractButton* button : root->findChildren<QAbstractButton*>()) {
        if (!button->isVisibleTo(root)) continue;
        // A field's trailing buttons are its actions, checked below; a tab bar's scroll arrows and
        // check boxes are the style's own.
        if (qobject_cast<const QLineEdit*>(button->parentWidget()) ||
            qobject_cast<const QTabBar*>(button->parentWidget()))
            continue;
        if (!qobject_cast<const QToolButton*>(button) && !qobject_cast<const QPushButton*>(button)) continue;
        if (showsNoText(button) &&
            (!isBundledIcon(button->icon()) || button->toolTip().isEmpty() || button->accessibleName().isEmpty()))
            found << describeControl(button);
        // A checkable entry's symbol is its check mark.
        if (const auto* tool = qobject_cast<const QToolButton*>(button); tool && tool->menu())
            for (const QAction* action : tool->menu()->actions())
                if (!action->isSeparator() && !action->isCheckable() && !isBundledIcon(action->icon()))
                    found << describeControl(button) + QStringLiteral(" entry ") + action->text();
    }
    for (const QLineEdit* field : root->findChildren<QLineEdit*>())
        if (field->isVisibleTo(root))
            for (const QAction* action : field->actions())
                if (!isBundledIcon(action->icon()) || action->text().isEmpty())
                    found << describeControl(field) + QStringLiteral(" action ") + action->objectName();
    return found;
}

// The texts of shown labels that hold a colour emoji (pictographs, dingbats, the misc symbols):
// they stand out among the drawn line icons.
inline QStringList emojiTexts(const QWidget* root) {
    const auto isEmoji = [](char32_t c) {
        return (c >= 0x1F000 && c <= 0x1FAFF) || (c >= 0x2600 && c <= 0x27BF) || c == 0xFE0F;
    };
    QStringList found;
    for (const QLabel* label : root->findChildren<QLabel*>()) {
        if (!label->isVisibleTo(root)) continue;
        const auto text = label->text().toUcs4();
        if (std::any_of(text.cbegin(), text.cend(), isEmoji)) found << label->text();
    }
    return found;
}

}  // namespace tarnwell
