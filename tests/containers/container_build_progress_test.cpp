// Build progress from plain build output: the latest step, its Dockerfile lines, the detail
// and the throttle.
#include "common/qrwv.h"
#include "common/value_tree.h"
#include "containers/container_build_progress.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Plain progress output of a two-stage build, in the form the engine's builder prints it.
const char kOutput[] = "#0 building with \"default\" instance using docker driver\n"
                       "\n"
                       "#5 [base 1/3] FROM docker.io/library/busybox\n"
                       "#5 DONE 0.0s\n"
                       "\n"
                       "#6 [base 2/3] RUN echo one\n"
                       "#6 0.231 one\n"
                       "#6 DONE 0.3s\n"
                       "\n"
                       "#7 [base 3/5] RUN   echo    two     && echo three     && echo four\r\n"
                       "#7 0.301 two\n"
                       "#7 0.302 three [x] y\n"
                       "#7 0.303 four\n";

// The last RUN covers three physical lines joined by backslashes, with uneven spacing. The builder
// prints it as one line, so the two texts can match only after the continuations and the runs of
// spaces are reduced.
const char kDockerfile[] = "FROM busybox AS base\n"
                           "RUN echo one\n"
                           "RUN   echo    two \\\n"
                           "    && echo three \\\n"
                           "    && echo four\n";

BuildStep find(const std::string& output) {
    // Zeroed so that a failed search returns an empty step and not random bytes. EXPECT is used
    // because ASSERT cannot appear in a function that returns a value.
    BuildStep step;
    std::memset(&step, 0, sizeof step);
    EXPECT_TRUE(build_progress_find_step(reinterpret_cast<const uint8_t*>(output.data()),
                                         output.size(), step))
        << output;
    return step;
}

// The newest step header is "#7 [base 3/5]", with log lines below it. One of them contains "[x]",
// which must not pass for a header as it holds no step numbers. The carriage return and the
// repeated spaces disappear from the instruction.
TEST(BuildProgress, LatestStepAboveLogLinesWithItsSourceLines) {
    BuildStep step = find(kOutput);
    EXPECT_EQ(step.current, 3u);
    EXPECT_EQ(step.total, 5u);
    EXPECT_STREQ(step.instruction, "RUN echo two && echo three && echo four");
    build_progress_map_source(kDockerfile, step);
    EXPECT_EQ(step.source_start_line, 3u);
    EXPECT_EQ(step.source_end_line, 5u);
    char detail[256];
    build_progress_detail(step, detail, sizeof detail);
    EXPECT_STREQ(detail, "Step 3 of 5: RUN echo two && echo three && echo four");
}

TEST(BuildProgress, StepLineTable) {
    // A stage name before the numbers is skipped. Later headers without numbers, such as
    // "[internal]" and "[a/b]", do not displace step 2/3 found above them. With "[1/2/3]" the
    // first two numbers count.
    const std::pair<const char*, const char*> found[] = {
        {"#8 [3/5] RUN  a   b", "3/5 RUN a b"},
        {"#8 [stage-1 3/5] COPY x y\n#8 DONE\n", "3/5 COPY x y"},
        {"#8 [2/3] RUN x\n#9 [internal] load\n#9 [a/b] RUN y\n", "2/3 RUN x"},
        {"#8 [1/2/3] RUN x", "1/2 RUN x"},
    };
    for (const auto& [output, expected] : found) {
        BuildStep step = find(output);
        EXPECT_EQ(std::to_string(step.current) + "/" + std::to_string(step.total) + " " +
                      step.instruction,
                  expected);
    }
    // These give no step: empty output, a line without the leading "#8", no space after the
    // bracket, nothing but spaces as instruction, and no current step number.
    const char* none[] = {"", "[3/5] RUN x", "#8 [3/5]RUN x", "#8 [3/5]    ", "#8 [/5] RUN x"};
    for (const char* output : none) {
        BuildStep step;
        EXPECT_FALSE(build_progress_find_step(reinterpret_cast<const uint8_t*>(output),
                                              std::strlen(output), step))
            << output;
    }
}

TEST(BuildProgress, LongInstructionShortenedOnCharacterBoundary) {
    BuildStep step;
    std::memset(&step, 0, sizeof step);
    step.current = 1;
    step.total = 2;
    // "RUN echo " has 9 bytes and 108 letters follow, so "é" starts at offset 117. With its 2
    // bytes and 81 more letters the instruction is 200 bytes long, which the assertion below
    // confirms fits the field uncut.
    std::string instruction = "RUN echo " + std::string(108, 'a') + "é" + std::string(81, 'b');
    std::snprintf(step.instruction, sizeof step.instruction, "%s", instruction.c_str());
    ASSERT_EQ(std::strlen(step.instruction), 200u);
    char detail[256];
    build_progress_detail(step, detail, sizeof detail);
    // "é" spans bytes 117 and 118: the cut falls before it.
    EXPECT_EQ(std::string(detail), "Step 1 of 2: " + instruction.substr(0, 117) + "…");
    // Shortening affects the detail text alone; the step keeps the full instruction.
    EXPECT_STREQ(step.instruction, instruction.c_str());
}

TEST(BuildProgress, ValueKeepsTheLogTailAsText) {
    std::string output(70000, 'x');
    // The "é" is written at offsets 4463 and 4464, because 70000 - 65536 - 1 is 4463. The last
    // 65,536 bytes therefore begin with its second byte, which is not valid text by itself and is
    // dropped, leaving 65,535 bytes.
    output.replace(output.size() - 65536 - 1, 2, "é"); // the tail begins inside "é"
    BuildStep step = find("#1 [1/1] RUN x");
    step.source_start_line = 2;
    step.source_end_line = 2;
    ValuePtr value(build_progress_value(
        "building", "d", reinterpret_cast<const uint8_t*>(output.data()), output.size(), &step));
    ASSERT_TRUE(value);
    ValueText log(value_object_get_string(value.get(), "log"));
    ASSERT_TRUE(log);
    EXPECT_EQ(std::strlen(log.get()), 65535u);
    EXPECT_EQ(value_object_get_u32(value.get(), "sourceStartLine"), 2u);
    EXPECT_EQ(value_object_get_u32(value.get(), "totalSteps"), 1u);
    // Without a step the step members are left out, but "log" is present even when there is no
    // output, so a reader can rely on it.
    ValuePtr plain(build_progress_value("failed", "d", nullptr, 0, nullptr));
    EXPECT_EQ(value_object_get(plain.get(), "instruction"), nullptr);
    EXPECT_NE(value_object_get(plain.get(), "log"), nullptr);
}

// A host with only a state slot: each write is recorded.
std::vector<std::string> g_writes;

// The callback owns the value it receives and has to free it. The detail is read before that.
void record_state(void*, const char* id, const char* member, ValueNode* value) {
    ValueText detail(value_object_get_string(value, "detail"));
    g_writes.push_back(std::string(id) + " " + member + " " + (detail ? detail.get() : ""));
    value_free(value);
}

TEST(BuildProgress, TwoOutputsWithinHalfASecondWriteOnce) {
    g_writes.clear();
    ContainerHost host;
    // Just the state slot is set, so the reporter can call nothing else on this host: any other
    // callback would be a null pointer.
    std::memset(&host, 0, sizeof host);
    host.ctrhost_state_set = record_state;
    BuildProgressReporter reporter;
    std::memset(&reporter, 0, sizeof reporter);
    reporter.host = &host;
    reporter.report = 1;
    std::snprintf(reporter.container_id, sizeof reporter.container_id, "%s",
                  "0123abcd-4567-49ef-8123-456789abcdef");
    const uint8_t* output = reinterpret_cast<const uint8_t*>(kOutput);
    // The last argument is the current time in milliseconds. Nothing has been written yet, so this
    // call writes at 10000, and the next one, 100 ms later, is dropped. The size leaves out the
    // string's terminating zero.
    build_progress_callback(reporter, output, sizeof kOutput - 1, 10000);
    build_progress_callback(reporter, output, sizeof kOutput - 1, 10100);
    ASSERT_EQ(g_writes.size(), 1u);
    EXPECT_EQ(g_writes[0], "0123abcd-4567-49ef-8123-456789abcdef buildProgress Step 3 of 5: RUN "
                           "echo two && echo three && echo four");
    // 600 ms after the last write the reporter may write again. With no output there is no step to
    // name, so the detail falls back to the general text.
    build_progress_callback(reporter, output, 0, 10600);
    ASSERT_EQ(g_writes.size(), 2u);
    EXPECT_EQ(g_writes[1], "0123abcd-4567-49ef-8123-456789abcdef buildProgress Building the "
                           "container image…");
    reporter.report = 0;
    // The time is far beyond the throttle, so the unchanged count can only come from report being
    // 0.
    build_progress_callback(reporter, output, 0, 20000);
    EXPECT_EQ(g_writes.size(), 2u);
}

} // namespace
