/*
 * Keeps one fixed table that pairs each target's name with its function, and offers it whole or by
 * name. The table is static, so the span and the pointers handed out stay valid for the whole run.
 */
#include "fuzz/fuzz_targets.h"

#include <array>

namespace tarnwell::fuzz {

namespace {

// The array's size is deduced from its entries, so a new target needs only its line here and its
// declaration in the header.
constexpr std::array kTargets{
    FuzzTarget{"colour", &fuzzColour},         FuzzTarget{"database", &fuzzDatabase},
    FuzzTarget{"freeplane", &fuzzFreeplane},
    FuzzTarget{"json", &fuzzJson},             FuzzTarget{"key_header", &fuzzKeyHeader},
    FuzzTarget{"lms_get_output", &fuzzLmsGetOutput}, FuzzTarget{"lmstudio_socket", &fuzzLmStudioSocket},
    FuzzTarget{"map_edits", &fuzzMapEdits},   FuzzTarget{"markdown", &fuzzMarkdown},
    FuzzTarget{"mind_map_file", &fuzzMindMapFile},
    FuzzTarget{"note_html", &fuzzNoteHtml},
    FuzzTarget{"ollama_pull", &fuzzOllamaPull},
    FuzzTarget{"paper_data", &fuzzPaperData},
    FuzzTarget{"settings", &fuzzSettings},     FuzzTarget{"share_file", &fuzzShareFile},
    FuzzTarget{"stored_json", &fuzzStoredJson}, FuzzTarget{"stream_replies", &fuzzStreamReplies},
    FuzzTarget{"timestamp", &fuzzTimestamp},   FuzzTarget{"tool_calls", &fuzzToolCalls},
    FuzzTarget{"update_manifest", &fuzzUpdateManifest},
};

}  // namespace

std::span<const FuzzTarget> fuzzTargets() { return kTargets; }

// Compares whole names with case: "json" finds its entry, "JSON" gives null.
const FuzzTarget* fuzzTarget(std::string_view name) {
    for (const FuzzTarget& target : kTargets)
        if (name == target.name) return &target;
    return nullptr;
}

}  // namespace tarnwell::fuzz
