#pragma once
// FreeMind and Freeplane files (.mm) in the import flow.

#include "app/core/clock.h"
#include "app/io/map_importer.h"

#include <memory>

namespace tarnwell {

class FreeplaneImporter final : public MapImporter {
public:
    explicit FreeplaneImporter(std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>());

    bool canImport(const QString& extension) const override;
    MapDocument read(const QByteArray& bytes, const QString& fileName) const override;
    // Files this program exported keep their node styles pointing at their named styles.
    ImportedMaps readMaps(const QByteArray& bytes, const QString& fileName, const CancelToken*) const override;

private:
    std::shared_ptr<const Clock> clock_;
};

}  // namespace tarnwell
