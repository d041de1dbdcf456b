// The option table that quernctl and the registry command executor share.
#include "common/registry_options.h"

#include <gtest/gtest.h>

namespace {

// Looks up each accepted spelling and checks that it leads to the entry with the canonical name,
// so "--id" and "--frontend-id" both give "--endpoint-id".
TEST(RegistryOptions, SpellingsFindOneEntry) {
    struct Spelling {
        const char* spelled;
        const char* name;
        bool takes_value;
        bool executor;
    };
    const Spelling spellings[] = {
        {"--backend", "--backend", true, true},
        {"--frontend-id", "--endpoint-id", true, true},
        {"--id", "--endpoint-id", true, true},
        {"--endpoint-id", "--endpoint-id", true, true},
        {"--systemd-unit", "--unit", true, true},
        {"--launchd-plist", "--plist", true, true},
        {"--quernservice", "--service-file", true, true},
        {"--icon-file", "--icon-path", true, true},
        {"--type", "--content-type", true, true},
        {"--key", "--key", true, true},
        {"--icons", "--icons", false, true},
        {"--quernhaven-owns", "--quernhaven-owns", true, true},
        {"--windows-task", "--windows-task", true, false},
        {"--file", "--file", true, false},
        {"--sudo-password-stdin", "--sudo-password-stdin", false, false},
        {"--sealed", "--sealed", false, false},
        {"--created-at-milliseconds", "--created-at-milliseconds", true, false},
    };
    for (const Spelling& s : spellings) {
        // Names the spelling in any failure below, since the checks themselves do not show which
        // row they belong to.
        SCOPED_TRACE(s.spelled);
        const RegistryOption* option = registry_option_find(s.spelled);
        // Has to be fatal, because the next lines read through the pointer.
        ASSERT_NE(option, nullptr);
        EXPECT_STREQ(option->name, s.name);
        EXPECT_EQ(option->takes_value, s.takes_value);
        EXPECT_EQ(option->executor, s.executor);
        // Compares addresses: looking up by id must return the very entry found by name, not an
        // equal one.
        EXPECT_EQ(&registry_option_get(option->id), option);
    }
    // The message uses the canonical name even when the user typed an alias.
    EXPECT_EQ(registry_option_missing_value_message(*registry_option_find("--id")),
              "Missing value for --endpoint-id");
    // The match is exact: case and both dashes count, and a mere beginning such as "--endpoint"
    // finds nothing.
    for (const char* unknown : {"--Backend", "-backend", "backend", "--", "", "--endpoint"})
        EXPECT_EQ(registry_option_find(unknown), nullptr) << unknown;
    EXPECT_EQ(registry_option_find(nullptr), nullptr);
}

TEST(RegistryOptions, ValueRules) {
    for (const char* yes : {"true", "1", "yes"})
        EXPECT_TRUE(registry_option_is_true(yes));
    for (const char* no : {"TRUE", "Yes", "on", "", " 1"})
        EXPECT_FALSE(registry_option_is_true(no));

    uint64_t value = 0;
    // The limit itself is accepted and one above it is refused, even where the sum would overflow
    // 64 bits. Leading zeros do not count against the limit, but signs, spaces and hexadecimal are
    // refused.
    EXPECT_TRUE(registry_decimal_parse("18446744073709551615", UINT64_MAX, value));
    EXPECT_EQ(value, UINT64_MAX);
    EXPECT_FALSE(registry_decimal_parse("18446744073709551616", UINT64_MAX, value));
    EXPECT_TRUE(registry_decimal_parse("0065535", 65535, value));
    EXPECT_FALSE(registry_decimal_parse("65536", 65535, value));
    for (const char* bad : {"", " 1", "+1", "-1", "1 ", "0x10"})
        EXPECT_FALSE(registry_decimal_parse(bad, UINT64_MAX, value)) << bad;

    int32_t rank = -1;
    // The highest rank is 2^31 - 1; one more must fail instead of wrapping to a negative number.
    EXPECT_TRUE(registry_rank_parse("2147483647", rank));
    EXPECT_EQ(rank, 2147483647);
    EXPECT_FALSE(registry_rank_parse("2147483648", rank));

    uint32_t bits = 0;
    // Names are joined as bits, so a repeated or equivalent name changes nothing:
    // "editor,view,edit" gives 3 just like "viewer,edit". An empty item anywhere fails the whole
    // list.
    EXPECT_TRUE(registry_capabilities_parse("viewer,edit", bits));
    EXPECT_EQ(bits, 3u);
    EXPECT_TRUE(registry_capabilities_parse("editor,view,edit", bits));
    EXPECT_EQ(bits, 3u);
    for (const char* bad : {"", "view,", ",view", "view,,edit", "read", "View", "view ,edit"})
        EXPECT_FALSE(registry_capabilities_parse(bad, bits)) << bad;

    uint16_t scheme = 0;
    EXPECT_TRUE(registry_scheme_parse("https", scheme));
    EXPECT_EQ(scheme, 2);
    EXPECT_FALSE(registry_scheme_parse("HTTP", scheme));
}

} // namespace
