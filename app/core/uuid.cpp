#include "app/core/uuid.h"

#include <QUuid>

namespace tarnwell {

QString uuidV4() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

}  // namespace tarnwell
