/*
 * Builds import files in memory and supplies the importers that read them, so the flow can run
 * without a disk. sheetFile writes the JSON keys that SheetFileImporter reads back, so the two
 * must change together. xmindFile instead packs content for the real XmindImporter, and
 * testRegistry offers both importers.
 */
#pragma once
// A stand-in format for the import flow's tests: a ".sheet" file is a small JSON object naming a
// map id, title, modified time and, optionally, the sheet metadata of an exported map.

#include "app/core/errors.h"
#include "app/io/import_flow.h"
#include "app/io/xmind_reader.h"
#include "tests/io/xmind_test_support.h"

#include <nlohmann/json.hpp>

namespace tarnwell::test {

class SheetFileImporter final : public MapImporter {
public:
    bool canImport(const QString& extension) const override { return extension == QStringLiteral("sheet"); }

    // Makes a map with one sheet holding only a root. Ids are derived from the map id and
    // position: "M" at position 1 gives "M-sheet1" and "M-sheet1-root", so two files for the same
    // position produce equal ids.
    MapDocument read(const QByteArray& bytes, const QString&) const override {
        const nlohmann::json file = parse(bytes);
        // Map id and title are required: at() throws a JSON exception when a key is absent, and
        // only parse turns such exceptions into MapFileError.
        const QString mapId = QString::fromStdString(file.at("mapId").get<std::string>());
        const qint64 order = file.value("sheetOrder", 0);
        const QString sheetId = mapId + QStringLiteral("-sheet%1").arg(order);
        MapDocument document;
        document.id = mapId;
        document.title = QString::fromStdString(file.at("title").get<std::string>());
        document.sourceFormat = SourceFormat::freeplane;
        // The qint64 default sets the type that value() returns; a plain 0 would read the
        // milliseconds as int.
        document.createdAt = Timestamp::fromMillisecondsSinceEpoch(file.value("modified", qint64(0)));
        document.modifiedAt = document.createdAt;
        MapNode root;
        root.id = sheetId + QStringLiteral("-root");
        root.mapId = mapId;
        root.sheetId = sheetId;
        root.text = document.title;
        root.createdAt = document.createdAt;
        root.modifiedAt = document.createdAt;
        document.nodes = {root};
        document.sheets = {MapSheet{sheetId, mapId, document.title, root.id, order}};
        // sheetFile never writes this key, so a test that wants a style must add it to the JSON
        // itself.
        if (file.contains("styleName")) {
            const QString name = QString::fromStdString(file.at("styleName").get<std::string>());
            document.namedStyles = {NamedStyle{sheetId + QStringLiteral("-style"), mapId, name, NodeStyle{}}};
        }
        return document;
    }

    // Adds the sheet metadata that read has no way to return, parsing the bytes a second time for
    // it. The presence of sheetCount decides: without it the metadata stays empty and the file
    // stands for a whole map.
    ImportedMaps readMaps(const QByteArray& bytes, const QString& fileName, const CancelToken*) const override {
        ImportedMaps imported{{read(bytes, fileName)}, std::nullopt, false, 0};
        const nlohmann::json file = parse(bytes);
        if (file.contains("sheetCount"))
            imported.sheetMeta =
                FreeplaneSheetMeta{QString::fromStdString(file.at("mapId").get<std::string>()),
                                   file.at("sheetCount").get<qint64>(), file.value("sheetOrder", qint64(0))};
        return imported;
    }

private:
    // Turns a JSON syntax error into the fault the flow reports, so content such as "{" ends as
    // notJson.
    static nlohmann::json parse(const QByteArray& bytes) {
        try {
            return nlohmann::json::parse(bytes.constBegin(), bytes.constEnd());
        } catch (const nlohmann::json::exception&) {
            throw MapFileError(ImportFault::notJson, QStringLiteral("not a sheet file"));
        }
    }
};

// A ".sheet" file of a map.
inline ChosenFile sheetFile(const QString& name, const QString& mapId, const QString& title, qint64 modifiedMs,
                            std::optional<std::pair<int, int>> orderOfCount = std::nullopt) {
    nlohmann::json file{{"mapId", mapId.toStdString()}, {"title", title.toStdString()}, {"modified", modifiedMs}};
    // The pair is the position from zero, then the total: (1, 3) is the second of three sheets.
    // Both keys are written or neither.
    if (orderOfCount) {
        file["sheetOrder"] = orderOfCount->first;
        file["sheetCount"] = orderOfCount->second;
    }
    return ChosenFile{name, QByteArray::fromStdString(file.dump())};
}

// An .xmind file (content.json) whose sheets have root topics of these titles.
inline ChosenFile xmindFile(const QString& name, const QStringList& sheetTitles) {
    nlohmann::json sheets = nlohmann::json::array();
    for (const QString& title : sheetTitles) {
        // One child under each root gives the layout something to place. The sheet itself gets no
        // title, so the map's title can only come from the root topic.
        nlohmann::json child = nlohmann::json::object();
        child["title"] = "child";
        nlohmann::json root = nlohmann::json::object();
        root["title"] = title.toStdString();
        root["children"]["attached"] = nlohmann::json::array({child});
        nlohmann::json sheet = nlohmann::json::object();
        sheet["rootTopic"] = root;
        sheets.push_back(sheet);
    }
    return ChosenFile{name, xmindWith("content.json", QByteArray::fromStdString(sheets.dump()))};
}

// The registry the tests import through: the sheet stand-in, then XMind.
inline ImporterRegistry testRegistry() {
    return ImporterRegistry({std::make_shared<SheetFileImporter>(), std::make_shared<XmindImporter>(xmindClock())});
}

}  // namespace tarnwell::test
