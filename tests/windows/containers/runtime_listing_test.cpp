/*
 * Checks the helpers that read an engine's text output, passed as pointer and length: one finds a
 * container's state in a line-by-line JSON listing, the others map engine and architecture names.
 */
#include "windows/containers/winctr_runtime_listing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(RuntimeListing, StateOfTheContainerByItsRuntimeName) {
    std::string listing =
        "{\"ID\":\"1\",\"Names\":\"quernhaven-container-a\",\"State\":\"restarting\"}\n"
        "not json\n"
        "{\"ID\":\"2\",\"Names\":\"quernhaven-container-b\",\"State\":\"exited\"}\n"
        "{\"ID\":\"3\",\"Names\":\"quernhaven-container-c\",\"State\":\"running\"}";
    // A restarting container counts as running, and the line that is not JSON is skipped, since b
    // and c are still found after it. The name must match whole: quernhaven-container only begins
    // the listed names, so it is absent.
    const struct {
        const char* name;
        const char* state;
    } cases[] = {
        {"quernhaven-container-a", "running"},
        {"quernhaven-container-b", "stopped"},
        {"quernhaven-container-c", "running"},
        {"quernhaven-container", "absent"},
        {"other", "absent"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(winctr_listing_runtime_state(listing.data(), listing.size(), c.name), c.state)
            << c.name;
    }
}

TEST(RuntimeListing, EngineKindAndHelperPlatform) {
    EXPECT_TRUE(winctr_engine_runs_linux("linux\n", 6));
    EXPECT_FALSE(winctr_engine_runs_linux("windows\n", 8));
    EXPECT_FALSE(winctr_engine_runs_linux("", 0));
    EXPECT_STREQ(winctr_helper_platform("amd64\n", 6), "linux-x86_64");
    EXPECT_STREQ(winctr_helper_platform("arm64\n", 6), "linux-aarch64");
    EXPECT_STREQ(winctr_helper_platform("riscv64", 7), "linux-aarch64");
    // All six bytes count: a newline after amd64 is accepted, an x is not, and an unmatched name
    // gets linux-aarch64.
    EXPECT_STREQ(winctr_helper_platform("amd64x", 6), "linux-aarch64");
}

} // namespace
