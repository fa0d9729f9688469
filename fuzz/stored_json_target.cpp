/*
 * Reads arbitrary text as one of several stored record types, writes it and reads it again. The
 * first byte picks an entry of a table that pairs a type's name with its check, and the remaining
 * bytes are the text. Lists of attributes get an extra check, which compares walking them in place
 * with the ordinary reading.
 */
#include "app/model/model_errors.h"
#include "app/model/stored_json.h"
#include "fuzz/fuzz_targets.h"

#include <algorithm>

namespace tarnwell::fuzz {

namespace {

// Compares the two written texts and not the records, so R needs no equality. The input itself may
// differ from the first written text, for example in its spacing.
template <typename R>
void readWriteRead(const std::string& text, const char* type) {
    R value;
    try {
        value = fromJsonText<R>(text);
    } catch (const StoredJsonError&) {
        return;
    }
    const std::string written = toJsonText(value);
    R reread;
    try {
        reread = fromJsonText<R>(written);
    } catch (const StoredJsonError& error) {
        // A refusal is normal for the input but not for text just written, so here it becomes a
        // violation.
        throw PropertyViolation(std::string(type) + " written as " + written + " does not read: " + error.what());
    }
    require(toJsonText(reread) == written, std::string(type) + " written as " + written + " reads as another record");
}

// A list walked in place reads as exactly the entries walked, before the round trip of any list.
void attributesWalkedAndRead(const std::string& text, const char* type) {
    // May hold entries even when the walk gives up, so it is used only if the walk reports the
    // list as plain.
    QList<std::pair<QString, QString>> walked;
    const bool plain = forEachPlainAttribute(QString::fromStdString(text), [&](QStringView key, QStringView value) {
        walked.append({key.toString(), value.toString()});
    });
    if (plain) {
        QList<NodeAttribute> read;
        try {
            read = fromJsonText<QList<NodeAttribute>>(text);
        } catch (const StoredJsonError& error) {
            throw PropertyViolation(std::string(type) + " walked as plain does not read: " + error.what());
        }
        // Given both ends of both lists, std::equal also fails when their lengths differ.
        require(std::equal(read.cbegin(), read.cend(), walked.cbegin(), walked.cend(),
                           [](const NodeAttribute& entry, const std::pair<QString, QString>& pair) {
                               return entry.key == pair.first && entry.value == pair.second;
                           }),
                std::string(type) + " walked as plain reads as other entries: " + text);
    }
    // Runs for plain and other lists alike.
    readWriteRead<QList<NodeAttribute>>(text, type);
}

using Reader = void (*)(const std::string&, const char*);
struct Form {
    const char* type;
    Reader read;
};
// The position in this table is what the first byte selects, so inserting or moving an entry sends
// existing inputs to another type.
constexpr Form kForms[] = {
    {"NodeStyle", &readWriteRead<NodeStyle>},
    {"NodeEdgeStyle", &readWriteRead<NodeEdgeStyle>},
    {"CloudStyle", &readWriteRead<CloudStyle>},
    {"NodeTask", &readWriteRead<NodeTask>},
    {"NodeAttribute", &readWriteRead<NodeAttribute>},
    {"attributes", &attributesWalkedAndRead},
    {"texts", &readWriteRead<QStringList>},
    {"ArrowLinkStyle", &readWriteRead<ArrowLinkStyle>},
    {"MapSettings", &readWriteRead<MapSettings>},
};

}  // namespace

void fuzzStoredJson(QByteArrayView input) {
    if (input.isEmpty()) return;
    // With nine entries, a first byte of 14 picks index 5, the attributes.
    const Form& form = kForms[static_cast<quint8>(input.front()) % std::size(kForms)];
    // An input of one byte gives an empty text, which is still handed to the reader.
    form.read(std::string(input.data() + 1, static_cast<size_t>(input.size() - 1)), form.type);
}

}  // namespace tarnwell::fuzz
