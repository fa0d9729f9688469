/*
 * Plants arbitrary bytes as a legacy settings file, runs the migration and checks its outcome. An
 * unreadable file must stay where it is; a readable one must be replaced by the encrypted file
 * holding the same settings. The AI settings are then written back and must read the same.
 */
#include "app/security/database_files.h"
#include "app/settings/ai_settings.h"
#include "app/settings/settings_store.h"
#include "fuzz/fuzz_targets.h"
#include "fuzz/target_support.h"
#include "tests/support/run_task.h"

namespace tarnwell::fuzz {

void fuzzSettings(QByteArrayView input) {
    const DataDirectory files(kLegacySettingsFileName, input);
    const SessionKeyScope session;
    std::optional<SettingsMap> legacy;
    try {
        // Read before the migration, which removes a readable legacy file; an empty optional
        // afterwards means it was unreadable.
        legacy = readSettingsFileIn(files.path());
    } catch (const SettingsUnreadableException&) {
    }
    // The migration that runs with the encryption of a legacy database (there is none here).
    test::runTask(encryptLegacyDatabaseIn(files.path()));
    if (!legacy) {
        require(!files.exists(kSettingsEncFileName) && files.exists(kLegacySettingsFileName),
                "an unreadable settings.json was replaced");
        return;
    }
    require(files.exists(kSettingsEncFileName) && !files.exists(kLegacySettingsFileName),
            "a readable settings.json was not migrated");
    const SettingsMap stored = readSettingsFileIn(files.path());
    require(stored == *legacy, "settings.enc reads otherwise than settings.json: " + compactJson(stored));

    const AiSettings settings = aiSettingsFromMap(stored);
    // Starts from a copy of the stored map, so the AI settings are written over existing entries
    // rather than into an empty map.
    SettingsMap rewritten = stored;
    writeAiSettingsToMap(settings, rewritten);
    require(aiSettingsFromMap(rewritten) == settings,
            "the AI settings written back read otherwise: " + compactJson(rewritten));
}

}  // namespace tarnwell::fuzz
