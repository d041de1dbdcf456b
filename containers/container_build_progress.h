// Build progress: while an image builds, the runtime's output is turned into the step that
// runs, the Dockerfile lines it came from and the tail of the log, and written into the
// container's state document as "buildProgress", at most twice a second.
#pragma once

#include "containers/container_host.h"

#include <cstdint>

struct ValueNode;

constexpr uint64_t build_progress_log_limit = 65536;
constexpr uint64_t build_progress_interval_ms = 500;
constexpr size_t build_step_instruction_size = 512;

// The step line found in the output.
struct BuildStep {
    uint32_t current;
    uint32_t total;
    uint32_t source_start_line; // 0: not found in the Dockerfile
    uint32_t source_end_line;
    char instruction[build_step_instruction_size]; // white space collapsed
};

// What a host keeps in the provider context of a build that reports progress.
struct BuildProgressReporter {
    const ContainerHost* host;
    const char* provider_id;
    char container_id[container_id_size]; // "" when the provider was opened without one
    uint8_t report;                       // the report-build-progress flag
    uint64_t last_update_ms;              // monotonic
};

// The buildProgress object: phase, detail, the step members when a step with an instruction is
// given, its source lines when known, and the last 64 KiB of the output as text. Null when
// memory ran out.
ValueNode* build_progress_value(const char* phase, const char* detail, const uint8_t* output,
                                uint64_t length, const BuildStep* step);
// The latest step line of the output, from the end backwards; false when there is none.
bool build_progress_find_step(const uint8_t* output, uint64_t length, BuildStep& step);
// Sets the step's source lines from the first Dockerfile instruction equal to its instruction.
void build_progress_map_source(const char* dockerfile, BuildStep& step);
// "Step %u of %u: …", the instruction shortened past 120 bytes and the whole cut to 255,
// both on a character boundary.
void build_progress_detail(const BuildStep& step, char* out, size_t size);

// Called by the command runner with the output collected so far while a build command runs;
// `now_ms` is the monotonic clock. Writes "buildProgress" unless the last update was less than
// 500 ms ago.
void build_progress_callback(BuildProgressReporter& reporter, const uint8_t* output,
                             uint64_t length, uint64_t now_ms);
