#pragma once
// The platform's widget style with the marks that its own drawing loses on a dark palette: the
// outline of check boxes and radio buttons, and which checkable push button is the chosen one. A wheel
// over a drop-down scrolls the page it sits on rather than changing the choice, and a click on a
// page's background leaves the keyboard focus where it was.

#include <QProxyStyle>

namespace tarnwell {

class AppStyle : public QProxyStyle {
public:
    // Wraps a fresh copy of the style named `baseName`.
    explicit AppStyle(const QString& baseName);

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget = nullptr) const override;
    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget = nullptr) const override;
    void polish(QWidget* widget) override;
    void unpolish(QWidget* widget) override;
    using QProxyStyle::polish;
    using QProxyStyle::unpolish;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

}  // namespace tarnwell
