/*
 * Checks that Windows command lines are built and split by the same rules, so that an argument
 * reaches a program unchanged. Arguments are first quoted one by one, then put behind a program
 * path and split again, which must give back the original text. Hand-written lines then test the
 * splitter alone, with forms the builder need not produce.
 */
#include "windows/containers/winctr_command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr const char* docker_path = R"(C:\Program Files\Docker\Docker\resources\bin\docker.exe)";

struct QuoteCase {
    const char* argument;
    const char* written;
};

// Each argument is written as expected and read back unchanged by the C runtime's rules.
TEST(CommandLine, ArgumentsAreQuotedOnlyWhereNeededAndReadBackWhole) {
    const QuoteCase cases[] = {
        {"ps", "ps"},
        {"a b", "\"a b\""},
        {R"(C:\x y\)", R"("C:\x y\\")"},
        {"", "\"\""},
        {R"(C:\plain\)", R"(C:\plain\)"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {R"(a\"b)", R"("a\\\"b")"},
        {"tab\there", "\"tab\there\""},
        {"{{json .}}", "\"{{json .}}\""},
        {"{{.OSType}}", "{{.OSType}}"},
        {R"(\\server\share\)", R"(\\server\share\)"},
    };
    for (const auto& c : cases) {
        std::string line;
        winctr_argument_append(line, c.argument);
        EXPECT_EQ(line, c.written) << c.argument;
        // The argument list ends at the null pointer and leaves out the program, which becomes
        // word 0.
        const char* arguments[] = {c.argument, nullptr};
        std::vector<std::string> back =
            winctr_command_line_split(winctr_command_line(docker_path, arguments));
        ASSERT_EQ(back.size(), 2u) << c.argument;
        EXPECT_EQ(back[0], docker_path);
        EXPECT_EQ(back[1], c.argument);
    }
}

TEST(CommandLine, ProgramPathUnderProgramFilesStaysOneArgument) {
    const char* arguments[] = {"info", "--format", "{{.OSType}}", nullptr};
    std::string line = winctr_command_line(docker_path, arguments);
    EXPECT_EQ(line, std::string("\"") + docker_path + "\" info --format {{.OSType}}");
    std::vector<std::string> back = winctr_command_line_split(line);
    EXPECT_EQ(back, (std::vector<std::string>{docker_path, "info", "--format", "{{.OSType}}"}));
}

TEST(CommandLine, SplitFollowsTheRuntimeRulesForHandWrittenLines) {
    struct SplitCase {
        const char* line;
        std::vector<std::string> words;
    };
    // Two backslashes before a quote give one backslash, and the quote still opens or closes; a
    // doubled quote inside quotes gives one literal quote.
    const SplitCase cases[] = {
        {R"(prog a\\b "c d" e)", {"prog", R"(a\\b)", "c d", "e"}},
        {R"("C:\p q\x.exe" \\"a b\\")", {R"(C:\p q\x.exe)", R"(\a b\)"}},
        {R"(prog "a""b" c)", {"prog", "a\"b", "c"}},
        {"prog   \t  last", {"prog", "last"}},
        {R"(prog \"x\")", {"prog", "\"x\""}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(winctr_command_line_split(c.line), c.words) << c.line;
}

} // namespace
