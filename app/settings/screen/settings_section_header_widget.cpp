#include "app/settings/screen/settings_section_header_widget.h"

namespace tarnwell {

SettingsSectionHeader::SettingsSectionHeader(const QString& title, QWidget* parent) : QLabel(title, parent) {
    setTextFormat(Qt::PlainText);
    // Read at paint time, so the title follows a switch between light and dark.
    setForegroundRole(QPalette::Highlight);
    QFont heading = font();
    heading.setWeight(QFont::DemiBold);
    setFont(heading);
}

}  // namespace tarnwell
