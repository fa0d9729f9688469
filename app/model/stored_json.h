#pragma once
// The JSON texts that map records keep in database columns. Writers give compact JSON with keys in
// a fixed order, optional fields left out (never null), enumeration values as names, timestamps as
// ISO-8601 text and reals always with a fraction. Readers give the fallback for a missing key, a null
// and an unknown enumeration name, and throw StoredJsonTypeError for a value of the wrong JSON type.

#include "app/core/json.h"
#include "app/model/map_document.h"
#include "app/model/map_node.h"
#include "app/model/node_style.h"

#include <QList>
#include <QStringList>
#include <QStringView>

#include <string>
#include <string_view>

namespace tarnwell {

OrderedJson toJson(const NodeStyle& style);
OrderedJson toJson(const NodeEdgeStyle& style);
OrderedJson toJson(const CloudStyle& cloud);
// A task with no field set is an empty object, still a task.
OrderedJson toJson(const NodeTask& task);
OrderedJson toJson(const NodeAttribute& attribute);
// The attribute list: one {"key","value"} object per entry, reserved entries included.
OrderedJson toJson(const QList<NodeAttribute>& attributes);
// Icons, tags, summary lists and boundary members.
OrderedJson toJson(const QStringList& texts);
OrderedJson toJson(const ArrowLinkStyle& style);
OrderedJson toJson(const MapSettings& settings);
// Whole records, for handing a record to a JSON encoder; they have no readers.
OrderedJson toJson(const MapSheet& sheet);
OrderedJson toJson(const MapNode& node);
OrderedJson toJson(const MapEdge& edge);
OrderedJson toJson(const MapBoundary& boundary);
OrderedJson toJson(const NamedStyle& namedStyle);

// The column text of a record or list.
template <typename T>
std::string toJsonText(const T& value) {
    return compactJson(toJson(value));
}
template <typename T>
QString storedJsonText(const T& value) {
    return QString::fromStdString(toJsonText(value));
}

// Readers of the stored forms; R is one of the types specialised below.
template <typename R>
R fromJson(const OrderedJson& json);
template <>
NodeStyle fromJson<NodeStyle>(const OrderedJson& json);
template <>
NodeEdgeStyle fromJson<NodeEdgeStyle>(const OrderedJson& json);
template <>
CloudStyle fromJson<CloudStyle>(const OrderedJson& json);
template <>
NodeTask fromJson<NodeTask>(const OrderedJson& json);
template <>
NodeAttribute fromJson<NodeAttribute>(const OrderedJson& json);
template <>
QList<NodeAttribute> fromJson<QList<NodeAttribute>>(const OrderedJson& json);
template <>
QStringList fromJson<QStringList>(const OrderedJson& json);
template <>
ArrowLinkStyle fromJson<ArrowLinkStyle>(const OrderedJson& json);
template <>
MapSettings fromJson<MapSettings>(const OrderedJson& json);

// Parses a column text and reads it; StoredJsonSyntaxError when the text is not JSON.
template <typename R>
R fromJsonText(const std::string& text);

// Steps through a JSON text in the writer's plain form: its punctuation and names as given, and
// strings of printable ASCII without escapes, so that what it steps through reads with the JSON
// reader as exactly the strings it gave.
class PlainJsonScan {
public:
    explicit PlainJsonScan(QStringView text) : text_(text) {}

    // Steps over the literal when the text goes on with it. Compared here: the library's comparison
    // does not inline and costs more than these few characters.
    bool take(std::u16string_view literal) {
        const qsizetype size = qsizetype(literal.size());
        if (text_.size() - at_ < size) return false;
        for (qsizetype i = 0; i < size; ++i)
            if (text_[at_ + i].unicode() != literal[size_t(i)]) return false;
        at_ += size;
        return true;
    }
    // The rest of a plain string whose opening quote was taken, stepping past its closing quote.
    bool plainString(QStringView& into) {
        for (const qsizetype start = at_; at_ < text_.size(); ++at_) {
            const char16_t c = text_[at_].unicode();
            if (c == u'"') {
                into = text_.sliced(start, at_ - start);
                ++at_;
                return true;
            }
            if (c < 0x20 || c > 0x7e || c == u'\\') return false;
        }
        return false;
    }
    bool atEnd() const { return at_ == text_.size(); }

private:
    QStringView text_;
    qsizetype at_ = 0;
};

// Walks an attribute-list text in the writer's plain form (compact, each entry its "key" then its
// "value", both printable ASCII without escapes) without reading it into a list, giving each key and
// value in order; false for any other text, which only fromJsonText can judge, and `visit` may have
// been given some of its entries by then. A text it walks reads with fromJsonText as exactly the
// entries it gave.
template <class Visit>
bool forEachPlainAttribute(QStringView text, Visit visit) {
    PlainJsonScan scan(text);
    if (!scan.take(u"[")) return false;
    if (scan.take(u"]")) return scan.atEnd();
    while (true) {
        QStringView key;
        QStringView value;
        if (!scan.take(u"{\"key\":\"") || !scan.plainString(key) || !scan.take(u",\"value\":\"") ||
            !scan.plainString(value) || !scan.take(u"}"))
            return false;
        visit(key, value);
        if (scan.take(u"]")) return scan.atEnd();
        if (!scan.take(u",")) return false;
    }
}

// The attribute-list text that puts back a node's reserved entries from `target` without undoing
// the user's own edits in `current`: the target list itself when the user entries of both lists
// are equal, else the current user entries followed by the target's reserved entries.
std::string attributesJsonKeepingReserved(const QList<NodeAttribute>& current, const QList<NodeAttribute>& target);

}  // namespace tarnwell
