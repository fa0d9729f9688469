#pragma once
// The three requests of a code analysis (digest, top level, expansion) as system and user texts
// with the tool set each offers.

#include "app/analysis/project/codebase_tool_set.h"

#include <QMap>

namespace tarnwell {

struct AnalysisPromptSpec {
    QString key;
    QString systemText;
    QString userText;
    std::shared_ptr<CodebaseToolSet> toolSet;
    // The tools the run ends with; none for the digest.
    QStringList mapToolNames;
};

// Every "{{name}}" the map knows is replaced in one pass; unknown ones stay as written.
QString fillTemplate(const QString& text, const QMap<QString, QString>& values);

// A configuration whose expansions also ask for the map's language.
class MapLanguagePrompts {
public:
    MapLanguagePrompts(std::shared_ptr<CodebaseAnalysisConfig> config, QString language)
        : config_(std::move(config)), language_(std::move(language)) {}

    AnalysisPromptSpec expandPrompt(const NodeSpec& node, std::shared_ptr<CodebaseScanState> state,
                                    const QString& digest, const QStringList& existingKeys) const;
    AnalysisPromptSpec digestPrompt(const NodeSpec& root) const { return config_->digestPrompt(root); }
    const std::shared_ptr<CodebaseAnalysisConfig>& config() const { return config_; }

private:
    std::shared_ptr<CodebaseAnalysisConfig> config_;
    QString language_;
};

}  // namespace tarnwell
