/*
 * Checks the text list of named endpoints: a header line, then for each endpoint a line with kind
 * and target, a line for the group and a line for the name. The add functions append to one string
 * and refuse values that would break this line format.
 */
#include "common/endpoint_names.h"

#include <gtest/gtest.h>

// A loopback host is listed under three spellings, the given one first. An empty host counts as
// localhost; other hosts get one record.
TEST(EndpointNames, LoopbackTcpGivesThreeSpellings) {
    std::string text;
    endpoint_names_begin(text);
    endpoint_names_add_tcp_endpoint(text, "127.0.0.1", 8080, "", "Web");
    endpoint_names_add_tcp_endpoint(text, "", 9000, "", "Other");
    endpoint_names_add_tcp_endpoint(text, "example.lan", 81, "", "Far");
    EXPECT_EQ(text, "quernssh-endpoints-v2\n"
                    "tcp 127.0.0.1 8080\n\nWeb\n"
                    "tcp localhost 8080\n\nWeb\n"
                    "tcp ::1 8080\n\nWeb\n"
                    "tcp localhost 9000\n\nOther\n"
                    "tcp 127.0.0.1 9000\n\nOther\n"
                    "tcp ::1 9000\n\nOther\n"
                    "tcp example.lan 81\n\nFar\n");
}

// Lengths are tested on both sides of the limit only for the name: 256 passes and 257 fails. The
// bytes C2 85 encode a control character, while C3 A9 is an ordinary letter.
TEST(EndpointNames, RecordsThatBreakTheRulesAreLeftOut) {
    struct Case {
        const char* what;
        bool ok;
        std::string target, group, name;
    };
    const Case cases[] = {
        {"plain", true, "/run/a.sock", "", "App"},
        {"line feed in name", false, "/run/a.sock", "", "A\npp"},
        {"DEL in target", false, "/run/a\x7f.sock", "", "App"},
        {"C1 control in name", false, "/run/a.sock", "", "A\xC2\x85pp"},
        {"other two-byte letter", true, "/run/a.sock", "", "Caf\xC3\xA9"},
        {"empty name", false, "/run/a.sock", "", ""},
        {"name of 256", true, "/run/a.sock", "", std::string(256, 'n')},
        {"name of 257", false, "/run/a.sock", "", std::string(257, 'n')},
        {"group of 257", false, "/run/a.sock", std::string(257, 'g'), "App"},
        {"target of 4097", false, std::string(4097, 'p'), "", "App"},
    };
    for (const Case& c : cases) {
        std::string text;
        EXPECT_EQ(endpoint_names_add_unix(text, c.target, c.group, c.name), c.ok) << c.what;
        // A refused record must leave no partial text behind.
        EXPECT_EQ(text.empty(), !c.ok) << c.what;
        // A named pipe's target follows the same rules.
        std::string pipe;
        EXPECT_EQ(endpoint_names_add_pipe(pipe, c.target, c.group, c.name), c.ok) << c.what;
        EXPECT_EQ(pipe.empty(), !c.ok) << c.what;
    }
    std::string pipe;
    EXPECT_TRUE(endpoint_names_add_pipe(pipe, "\\\\.\\pipe\\my-app", "", "My App"));
    EXPECT_EQ(pipe, "pipe \\\\.\\pipe\\my-app\n\nMy App\n");
    std::string text;
    // A host may hold neither a space nor an "@", and ports run from 1 to 65535.
    EXPECT_FALSE(endpoint_names_add_tcp(text, "a b", 80, "", "App"));
    EXPECT_FALSE(endpoint_names_add_tcp(text, "user@host", 80, "", "App"));
    EXPECT_FALSE(endpoint_names_add_tcp(text, "host", 0, "", "App"));
    EXPECT_FALSE(endpoint_names_add_tcp(text, "host", 65536, "", "App"));
    // One check covers the four refusals above, which share the string.
    EXPECT_TRUE(text.empty());
    EXPECT_TRUE(endpoint_names_add_tcp(text, "host", 65535, "grp", "App"));
    EXPECT_EQ(text, "tcp host 65535\ngrp\nApp\n");
}
