/*
 * Feeds arbitrary bytes to the JSON parser and, when they parse, checks that the compact and the
 * indented text both read back as an equal value.
 */
#include "app/core/errors.h"
#include "app/core/json.h"
#include "fuzz/fuzz_targets.h"

namespace tarnwell::fuzz {

void fuzzJson(QByteArrayView input) {
    OrderedJson value;
    try {
        value = parseJson(std::string(input.data(), static_cast<size_t>(input.size())));
    } catch (const FormatException&) {
        return;
    }
    const std::string compact = compactJson(value);
    // Parsed outside the try, so a refusal of text just written is not swallowed.
    const OrderedJson compactRead = parseJson(compact);
    require(compactRead == value, "compact text parses to another value: " + compact);
    require(compactJson(compactRead) == compact, "compact text is not stable: " + compact);
    require(parseJson(indentedJson(value)) == value, "indented text parses to another value: " + compact);
}

}  // namespace tarnwell::fuzz
