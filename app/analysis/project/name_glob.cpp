/*
 * Compiles a file-name glob into a flat list of steps, then runs a name over that list with all
 * open threads moved on together. The compiler descends recursively: sequences and brace groups
 * call each other, sharing one read position, one choice count and one growing program. Split and
 * jump targets are indexes into that program, so steps are appended or patched in place, not
 * inserted. Matching follows splits and jumps at once, so its thread lists hold only steps that
 * take a character or end the match.
 */
#include "app/analysis/project/name_glob.h"

namespace tarnwell {

namespace {

using Step = NameGlob::Step;
using Op = NameGlob::Op;

class Compiler {
public:
    explicit Compiler(const QString& glob) : glob_(glob) {}

    // The match step goes in last, so a loop or group that ends the glob and points just past
    // itself still lands on a real step. An empty glob becomes the match step alone and fits only
    // the empty name.
    std::optional<std::vector<Step>> run() {
        if (glob_.size() > kMaxNameGlobChars || !sequence(0)) return std::nullopt;
        program_.push_back({Op::match});
        return std::move(program_);
    }

private:
    int here() const { return int(program_.size()); }
    int emit(Step step) {
        program_.push_back(step);
        return here() - 1;
    }
    // Counts before comparing, so the twentieth choice passes and the twenty-first refuses the
    // whole glob.
    bool choice() { return ++choices_ <= kMaxNameGlobChoices; }

    // A run of any characters a step takes: split into one more or on, loop back.
    void loop(Op each) {
        // For a lone "*" this gives 0 split, 1 anyButSlash, 2 jump to 0, and the split's other way
        // is 3, whatever follows the loop.
        const int start = emit({Op::split});
        emit({each});
        emit({Op::jump, 0, start});
        program_[size_t(start)].next = start + 1;
        program_[size_t(start)].other = here();
    }

    // Up to the end, or inside braces up to the "," or "}" that ends an alternative.
    bool sequence(int depth) {
        while (at_ < glob_.size()) {
            const QChar c = glob_[at_];
            if (depth > 0 && (c == u',' || c == u'}')) return true;
            if (c == u'*') {
                if (!choice()) return false;
                if (glob_.mid(at_, 3) == QLatin1String("**/")) {
                    // Optional: any characters, then a "/".
                    const int skip = emit({Op::split});
                    loop(Op::any);
                    emit({Op::character, u'/'});
                    program_[size_t(skip)].next = skip + 1;
                    program_[size_t(skip)].other = here();
                    at_ += 3;
                } else if (glob_.mid(at_, 2) == QLatin1String("**")) {
                    loop(Op::any);
                    at_ += 2;
                } else {
                    loop(Op::anyButSlash);
                    at_ += 1;
                }
            } else if (c == u'?') {
                if (!choice()) return false;
                emit({Op::anyButSlash});
                ++at_;
            } else if (c == u'{') {
                ++at_;
                if (!group(depth + 1)) return false;
            } else {
                emit({Op::character, c.unicode()});
                ++at_;
            }
        }
        return true;
    }

    // After its "{": each alternative but the last is entered by a split whose other way leads
    // to the next one, and leaves by a jump past the group.
    bool group(int depth) {
        // The outermost braces have depth 1, so three levels compile and a fourth refuses the
        // glob.
        if (depth > kMaxNameGlobNesting) return false;
        std::vector<int> exits;
        for (;;) {
            if (!choice()) return false;
            const int entry = emit({Op::split});
            if (!sequence(depth)) return false;
            const bool more = at_ < glob_.size() && glob_[at_] == u',';
            if (!more) {
                // The split was emitted before it was known that this alternative is the last.
                // With no next one to lead to, it becomes a plain jump into its own body. "{a,b}"
                // gives 0 split to 1 or 3, 1 "a", 2 jump to 5, 3 jump to 4, 4 "b".
                program_[size_t(entry)] = {Op::jump, 0, entry + 1};
                if (at_ < glob_.size()) ++at_;  // the "}"
                break;
            }
            exits.push_back(emit({Op::jump}));
            program_[size_t(entry)].next = entry + 1;
            program_[size_t(entry)].other = here();
            ++at_;  // the ","
        }
        // The end of the group is known only now, so the jumps out of the earlier alternatives are
        // filled in here.
        for (const int exit : exits) program_[size_t(exit)].next = here();
        return true;
    }

    // Held by reference, so the string must outlive the compiler.
    const QString& glob_;
    qsizetype at_ = 0;
    int choices_ = 0;
    std::vector<Step> program_;
};

// The steps a thread at `from` stands on once every split and jump is followed; each step is
// listed once per character, marked with the character's round.
void follow(const std::vector<Step>& program, int from, std::vector<int>& into, std::vector<int>& seen, int round,
            std::vector<int>& pending) {
    pending.push_back(from);
    while (!pending.empty()) {
        const int at = pending.back();
        pending.pop_back();
        // Two threads can reach the same step, as after "{a,a}"; the mark keeps it from being
        // listed and run twice.
        if (seen[size_t(at)] == round) continue;
        seen[size_t(at)] = round;
        const Step& step = program[size_t(at)];
        if (step.op == Op::jump) {
            pending.push_back(step.next);
        } else if (step.op == Op::split) {
            pending.push_back(step.other);
            pending.push_back(step.next);
        } else {
            into.push_back(at);
        }
    }
}

}  // namespace

std::optional<NameGlob> NameGlob::compile(const QString& glob) {
    std::optional<std::vector<Step>> program = Compiler(glob).run();
    if (!program) return std::nullopt;
    NameGlob compiled;
    compiled.program_ = std::move(*program);
    return compiled;
}

// With "*.h" and "a.h", the threads wait on the wildcard and the dot; "a" keeps both, "." adds the
// "h" step, and "h" reaches the match step.
bool NameGlob::matches(QStringView subject) const {
    std::vector<int> current;
    std::vector<int> next;
    std::vector<int> pending;
    // Starts at -1 so that nothing counts as seen in round 0.
    std::vector<int> seen(program_.size(), -1);
    int round = 0;
    follow(program_, 0, current, seen, round, pending);
    for (const QChar c : subject) {
        if (current.empty()) return false;
        // A new round number makes all earlier marks stale without clearing the list.
        ++round;
        next.clear();
        for (const int at : current) {
            const Step& step = program_[size_t(at)];
            // The match step takes no character, so a thread that reached it early drops out when
            // the name goes on.
            const bool takes = (step.op == Op::character && step.character == c.unicode()) ||
                               (step.op == Op::anyButSlash && c != u'/') || step.op == Op::any;
            if (takes) follow(program_, at + 1, next, seen, round, pending);
        }
        current.swap(next);
    }
    for (const int at : current)
        if (program_[size_t(at)].op == Op::match) return true;
    return false;
}

}  // namespace tarnwell
