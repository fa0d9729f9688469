#pragma once
// The card over the whole window while the program closes.

#include <QWidget>

namespace tarnwell {

class ClosingCard : public QWidget {
    Q_OBJECT
public:
    static constexpr char kTitle[] = "Closing\u2026";
    static constexpr char kText[] = "Finishing up. The window closes as soon as this is done.";

    explicit ClosingCard(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace tarnwell
