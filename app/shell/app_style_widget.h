#pragma once
// The platform's widget style with the marks that its own drawing loses on a dark palette: the
// outline of check boxes and radio buttons, and which checkable push button is the chosen one.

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
};

}  // namespace tarnwell
