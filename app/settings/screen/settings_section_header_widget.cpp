#include "app/settings/screen/settings_section_header_widget.h"

namespace tarnwell {

SettingsSectionHeader::SettingsSectionHeader(const QString& title, QWidget* parent) : QLabel(title, parent) {
    setTextFormat(Qt::PlainText);
    setContentsMargins(0, 16, 0, 4);
    QFont heading = font();
    heading.setBold(true);
    setFont(heading);
}

}  // namespace tarnwell
