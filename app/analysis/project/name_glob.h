#pragma once
// The code_search file-name rule: "**/" spans folders (or none), "**" spans anything, "*" and "?"
// stay inside one name, braces hold alternatives and nest; anything else stands for itself,
// case-sensitive, and the whole subject must match. A stray "}" or a "," outside braces is
// literal; braces left open close at the end.
//
// A glob is compiled into a small automaton and run over the name one character at a time with
// every open choice followed at once, so a match costs at most the program's length for each
// character: no alternative is ever tried again after a failure, as a backtracking pattern does.
// Its size is bounded before it runs.

#include <QString>
#include <QStringView>

#include <optional>
#include <vector>

namespace tarnwell {

inline constexpr qsizetype kMaxNameGlobChars = 300;
// Wildcards ("*", "**", "**/", "?") and brace alternatives together.
inline constexpr int kMaxNameGlobChoices = 20;
inline constexpr int kMaxNameGlobNesting = 3;

class NameGlob {
public:
    // None when the glob passes one of the limits above.
    static std::optional<NameGlob> compile(const QString& glob);

    bool matches(QStringView subject) const;

    enum class Op : unsigned char { character, anyButSlash, any, split, jump, match };
    struct Step {
        Op op;
        char16_t character = 0;
        int next = 0;   // split, jump
        int other = 0;  // split
    };

private:
    std::vector<Step> program_;
};

}  // namespace tarnwell
