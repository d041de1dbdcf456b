/*
 * Checks the steps that turn allowlist text into socket paths: splitting chunks into lines,
 * removing blanks and comments, expanding placeholders, and testing whether a path lies in a
 * folder. The line cases run against one fixed pair of placeholder values, so expected paths can
 * be written out. The splitter keeps its state between chunks, which is why the same text is fed
 * in several chunk sizes and has to give the same lines.
 */
#include "common/allowlist_line.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

const AllowlistPlaceholders values = {"/run/user/1000", "1000"};

struct LineCase {
    std::string raw;
    bool has_entry;
    // Compared only when has_entry is true; what the output holds after a refusal is left open.
    std::string entry;
};

TEST(AllowlistLine, EntriesOfLines) {
    // %t and %u take the two placeholder values, %T gives /run and %% one percent sign. A lone %
    // at the end of the line stays, but an unknown letter after it refuses the whole line. A #
    // ends the path even without a blank before it.
    const std::vector<LineCase> cases = {
        {"  %t/app.sock  # the app", true, "/run/user/1000/app.sock"},
        {"\t/srv/a.sock\r\n", true, "/srv/a.sock"},
        {"/srv/a.sock#tail", true, "/srv/a.sock"},
        {"%T/x", true, "/run/x"},
        {"/tmp/100%", true, "/tmp/100%"},
        {"/tmp/a%%b", true, "/tmp/a%b"},
        {"/run/user/%u/s", true, "/run/user/1000/s"},
        {"/dir/", true, "/dir/"},
        {"/ctl\x01", true, "/ctl\x01"},
        {"%x/a", false, ""},
        {"/a%b", false, ""},
        {"", false, ""},
        {"   ", false, ""},
        {"# comment", false, ""},
        {"   # indented comment", false, ""},
        {" \t# ", false, ""},
    };
    for (const LineCase& c : cases) {
        std::string entry;
        EXPECT_EQ(allowlist_line_entry(c.raw, values, entry), c.has_entry) << c.raw;
        if (c.has_entry) {
            EXPECT_EQ(entry, c.entry) << c.raw;
        }
    }
}

TEST(AllowlistLine, ExpansionLongerThanTheLineLimitIsInvalid) {
    std::string entry;
    // The limit applies to the expanded text: a line of 103 bytes grows to 4000 + 1 + 100 = 4101,
    // above the 4095 allowed.
    AllowlistPlaceholders long_runtime = {std::string(4000, 'r'), "1"};
    EXPECT_TRUE(allowlist_expand_line("/" + std::string(4094, 'a'), values, entry));
    EXPECT_EQ(entry.size(), 4095u);
    EXPECT_FALSE(allowlist_expand_line("/" + std::string(4095, 'a'), values, entry));
    EXPECT_FALSE(allowlist_expand_line("%t/" + std::string(100, 'a'), long_runtime, entry));
}

TEST(AllowlistLine, PathInsideFolder) {
    EXPECT_TRUE(allowlist_path_inside("/run/user/1000", "/run/user/1000"));
    EXPECT_TRUE(allowlist_path_inside("/run/user/1000/a", "/run/user/1000"));
    // A plain prefix comparison would accept this one; the folder name must be followed by a slash
    // or by the end of the path.
    EXPECT_FALSE(allowlist_path_inside("/run/user/10000/a", "/run/user/1000"));
    EXPECT_FALSE(allowlist_path_inside("/ru", "/run"));
    EXPECT_TRUE(allowlist_path_inside("/run/x", "/run"));
}

// Feeds `text` in chunks of `chunk` bytes and returns the lines handed out.
static std::vector<std::string> split(const std::string& text, size_t chunk) {
    AllowlistLineSplitter splitter;
    std::vector<std::string> lines;
    std::string line;
    for (size_t at = 0; at < text.size(); at += chunk) {
        size_t n = std::min(chunk, text.size() - at);
        // The position counts within the current chunk and starts again at 0, while an unfinished
        // line waits in the splitter.
        size_t pos = 0;
        while (allowlist_split_next(splitter, text.data() + at, n, pos, line))
            lines.push_back(line);
    }
    // Text after the last line feed comes out only here; after "\n\n" nothing is pending, so no
    // third empty line appears.
    if (allowlist_split_finish(splitter, line)) lines.push_back(line);
    return lines;
}

TEST(AllowlistLine, SplitterDropsLinesOf4096BytesWhole) {
    std::string longest_kept(4094, 'k');  // 4095 bytes with its line feed
    std::string first_dropped(4095, 'd'); // 4096 bytes with its line feed
    // If the splitter dropped just the first 4095 bytes, the rest would come out as the line
    // "/tail.sock", a path that stood inside a comment.
    std::string with_tail = "#" + std::string(4094, 'x') + "/tail.sock"; // tail after 4095 bytes
    std::string text = "a\n" + longest_kept + "\n" + first_dropped + "\n" + with_tail + "\nb\n" +
                       std::string(9000, 'y') + "\nlast";
    // Size 1 breaks the text at every byte, 7 at shifting places within lines, and 100000 passes
    // it whole.
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}, size_t{100000}}) {
        std::vector<std::string> lines = split(text, chunk);
        EXPECT_EQ(lines, (std::vector<std::string>{"a", longest_kept, "b", "last"})) << chunk;
    }
    // The last line without a line feed may hold 4095 bytes: it fits the buffer.
    EXPECT_EQ(split("x\n" + std::string(4095, 'z'), 10),
              (std::vector<std::string>{"x", std::string(4095, 'z')}));
    // One byte more than fits, so the unfinished line is dropped and the finish call returns
    // false.
    EXPECT_EQ(split("x\n" + std::string(4096, 'z'), 10), (std::vector<std::string>{"x"}));
    EXPECT_EQ(split("", 10), (std::vector<std::string>{}));
    EXPECT_EQ(split("\n\n", 10), (std::vector<std::string>{"", ""}));
}

} // namespace
