/*
 * Points descriptor 2 at a temporary file, logs two lines and matches the whole captured text
 * against a pattern.
 */
#include "common/log.h"
#include "tests/common/temp_folder.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <unistd.h>

TEST(Log, TimeStampedLineOnStandardError) {
    TempFolder folder;
    std::string path = folder.file("log");
    int capture = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(capture, 0);
    // Text buffered earlier must go to the real standard error, not into the capture.
    fflush(stderr);
    int saved = dup(2);
    dup2(capture, 2);
    log_print("registry %s has %d rows", "/r/registry.qrwa", 3);
    log_print("%s", "second");
    // Pushes the logged lines into the file before descriptor 2 is put back.
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    close(capture);
    std::ifstream in(path);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    std::regex line(
        R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d{4}\] registry /r/registry\.qrwa has 3 rows)"
        "\n"
        R"(\[[^\]]+\] second)"
        "\n");
    EXPECT_TRUE(std::regex_match(all, line)) << all;
}
