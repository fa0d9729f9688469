#pragma once

#include <QLabel>

namespace tarnwell {

// The heading that opens each section of a Settings tab.
class SettingsSectionHeader : public QLabel {
    Q_OBJECT
public:
    explicit SettingsSectionHeader(const QString& title, QWidget* parent = nullptr);
};

}  // namespace tarnwell
