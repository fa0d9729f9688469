#include "app/io/freeplane_importer.h"

#include "app/core/errors.h"
#include "app/io/freeplane_reader.h"
#include "app/io/xml_document.h"

namespace tarnwell {

FreeplaneImporter::FreeplaneImporter(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {}

bool FreeplaneImporter::canImport(const QString& extension) const { return extension == QStringLiteral("mm"); }

MapDocument FreeplaneImporter::read(const QByteArray& bytes, const QString& fileName) const {
    return readFreeplaneMap(bytes, fileName, *clock_);
}

std::optional<FreeplaneSheetMeta> FreeplaneImporter::readSheetMeta(const QByteArray& bytes) const {
    return readFreeplaneSheetMeta(bytes);
}

bool FreeplaneImporter::hasMapAppData(const QByteArray& bytes) {
    try {
        const XmlDocument document = parseXmlUtf8(bytes);
        const std::vector<pugi::xml_node> nodes = childElementsNamed(document.root(), "node");
        if (nodes.empty()) return false;
        const std::optional<OrderedJson> appData = readAppData(nodes.front());
        if (!appData) return false;
        const auto map = appData->find("map");
        return map != appData->end() && map->is_object();
    } catch (const FormatException&) {
        return false;
    }
}

}  // namespace tarnwell
