/*
 * Loads the kept model replies with the edits expected of them and puts them through the map edit
 * parser. The manifest gives a reply's name, its reading and its expected edits, while the reply
 * text comes from a file of that name. A loaded entry can then be asked two separate questions:
 * what its reading yields, and whether strict parsing would have been enough.
 */
#include "tests/edits/edit_corpus.h"

#include "app/core/errors.h"
#include "app/edits/map_edit_reading.h"

#include <QDir>
#include <QFile>

#include <stdexcept>

namespace tarnwell::test {

namespace {

QByteArray readAll(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot read " + path.toStdString());
    return file.readAll();
}

MapEditReading readingNamed(const std::string& name) {
    if (name == "standard") return MapEditReading::standard;
    if (name == "quoteRepairing") return MapEditReading::quoteRepairing;
    if (name == "numbering") return MapEditReading::numbering;
    if (name == "merging") return MapEditReading::merging;
    if (name == "plain") return MapEditReading::plain;
    throw std::runtime_error("unknown reading " + name);
}

}  // namespace

QList<CorpusReply> loadEditCorpus(const QString& directory) {
    const OrderedJson manifest = parseJson(readAll(directory + QStringLiteral("/expected.json")).toStdString());
    QList<CorpusReply> replies;
    for (const OrderedJson& entry : manifest) {
        const QString name = fromUtf8(entry.at("name").get<std::string>());
        const OrderedJson& edits = entry.at("edits");
        // A null "edits" becomes nullopt but [] becomes an engaged, empty array, so a reply that
        // must not parse stays distinct from one that parses to no edits.
        replies.append({name, readingNamed(entry.at("reading").get<std::string>()),
                        QString::fromUtf8(readAll(directory + QStringLiteral("/replies/") + name + QStringLiteral(".txt"))),
                        edits.is_null() ? std::nullopt : std::optional<OrderedJson>(edits)});
    }
    return replies;
}

std::optional<OrderedJson> readCorpusReply(const CorpusReply& reply) {
    const auto edits = parseMapEdits(reply.reading, reply.reply);
    if (!edits) return std::nullopt;
    OrderedJson written = OrderedJson::array();
    for (const MapEdit& edit : *edits) written.push_back(edit.toJson());
    return written;
}

bool readsWithoutRepair(const CorpusReply& reply) {
    try {
        const OrderedJson value = parseJson(toUtf8(reply.reply.trimmed()));
        // The order matters: the value is const, so operator[] cannot insert a missing key and may
        // be used only after contains() has said yes.
        if (!value.is_object() || !value.contains("mapEdits") || !value["mapEdits"].is_array()) return false;
        for (const OrderedJson& element : value["mapEdits"])
            if (!element.is_object() || !MapEdit::fromJson(element).isValid()) return false;
        return true;
    } catch (const FormatException&) {
        return false;
    }
}

}  // namespace tarnwell::test
