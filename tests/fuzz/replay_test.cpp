#include "fuzz/fuzz_targets.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <typeinfo>

namespace tarnwell::fuzz {

void PrintTo(const FuzzTarget& target, std::ostream* out) { *out << target.name; }

namespace {

class FuzzReplay : public ::testing::TestWithParam<FuzzTarget> {};

TEST_P(FuzzReplay, KeptInputsHoldTheProperty) {
    const QDir folder(QStringLiteral(TW_FUZZ_FIXTURES "/") + QString::fromLatin1(GetParam().name));
    const QFileInfoList inputs = folder.entryInfoList(QDir::Files, QDir::Name);
    ASSERT_FALSE(inputs.isEmpty()) << "no kept inputs in " << folder.path().toStdString();
    for (const QFileInfo& input : inputs) {
        QFile file(input.filePath());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << input.filePath().toStdString();
        const QByteArray bytes = file.readAll();
        try {
            GetParam().run(bytes);
        } catch (const std::exception& error) {
            ADD_FAILURE() << input.fileName().toStdString() << ": " << typeid(error).name() << ": " << error.what();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, ::testing::ValuesIn(fuzzTargets().begin(), fuzzTargets().end()),
                         [](const ::testing::TestParamInfo<FuzzTarget>& info) { return std::string(info.param.name); });

// A reader's documented refusal is no finding; the fuzz programs find their target by name.
TEST(FuzzTargets, RefusedInputsPassAndEveryTargetIsFound) {
    for (const FuzzTarget& target : fuzzTargets()) {
        EXPECT_EQ(fuzzTarget(target.name), &target);
        EXPECT_NO_THROW(target.run(QByteArrayView("\x01not valid"))) << target.name;
    }
    EXPECT_EQ(fuzzTarget("unknown"), nullptr);
}

// JSON nested 100,000 deep, bare and after each first byte that picks a target's form: every reader
// of outside JSON refuses it as it reads, since building it would leave a value whose copy or
// writing recurses once per level, past the stack.
TEST(FuzzTargets, JsonNestedFarTooDeepIsRefusedByEveryReader) {
    constexpr int kLevels = 100000;
    const QByteArray deep[] = {
        QByteArray(kLevels, '[') + QByteArray(kLevels, ']'),
        QByteArray(R"({"a":)").repeated(kLevels) + '1' + QByteArray(kLevels, '}'),
    };
    for (const char* name :
         {"json", "key_header", "lmstudio_socket", "map_edits", "mind_map_file", "ollama_pull", "paper_data",
          "settings", "share_file", "stored_json", "stream_replies", "tool_calls", "update_manifest"}) {
        const FuzzTarget* target = fuzzTarget(name);
        ASSERT_TRUE(target) << name;
        for (const QByteArray& value : deep)
            for (int form = -1; form < 12; ++form) {
                const QByteArray input = form < 0 ? value : char(form) + value;
                try {
                    target->run(input);
                } catch (const std::exception& error) {
                    ADD_FAILURE() << name << " form " << form << ": " << typeid(error).name() << ": " << error.what();
                }
            }
    }
}

}  // namespace
}  // namespace tarnwell::fuzz
