#pragma once
// XMind files (.xmind, a ZIP archive): the map of XMind 8 in content.xml, of later versions in
// content.json, either with styles.xml. Read only.

#include "app/core/clock.h"
#include "app/io/map_importer.h"

#include <memory>

namespace tarnwell {

class XmindImporter final : public MapImporter {
public:
    explicit XmindImporter(std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>());

    bool canImport(const QString& extension) const override;
    // One document holding every sheet of the file. Throws FormatException for a file that is not
    // a readable archive, has no content entry, malformed UTF-8, XML or JSON, topics nested more
    // than 512 levels deep or is XMind's warning page; std::out_of_range for a timestamp beyond
    // the dates a Timestamp holds.
    MapDocument read(const QByteArray& bytes, const QString& fileName) const override;
    // One map per sheet (splitXmindSheets); inflating the archive stops once `cancel` is set.
    ImportedMaps readMaps(const QByteArray& bytes, const QString& fileName, const CancelToken* cancel) const override;

private:
    MapDocument readDocument(const QByteArray& bytes, const QString& fileName, const CancelToken* cancel,
                             qsizetype& leftOutCharacters) const;

    std::shared_ptr<const Clock> clock_;
};

// Throws FormatException when the node texts read as XMind's warning page that some files hold in
// place of the map.
void checkXmindPlaceholder(const MapDocument& document);

}  // namespace tarnwell
