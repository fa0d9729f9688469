#pragma once

#include <QLabel>

namespace tarnwell {

// The space a settings page leaves above each section but the first.
inline constexpr int kSectionGap = 12;

// The heading that opens each section of a Settings tab, in the primary colour; the page spaces the
// sections around it.
class SettingsSectionHeader : public QLabel {
    Q_OBJECT
public:
    explicit SettingsSectionHeader(const QString& title, QWidget* parent = nullptr);
};

}  // namespace tarnwell
