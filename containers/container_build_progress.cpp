/*
 * Turns the raw output of a running image build into the buildProgress value of the container's
 * state. build_progress_callback is the driver: it limits the update rate, searches the output
 * backwards for the newest step line, matches that step to lines of the Dockerfile, and hands the
 * finished value to the host. The only state kept between calls is the reporter's last update
 * time. Matching works on text, so the step's instruction and the Dockerfile's must both go
 * through collapse and be cut to the same size.
 */
#include "containers/container_build_progress.h"

#include "common/value_tree.h"
#include "containers/container_dockerfile.h"
#include "containers/container_record.h"
#include "containers/container_view.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char* kBuildingDetail = "Building the container image…";
constexpr size_t kDetailSize = 256; // 255 bytes and the NUL
constexpr size_t kInstructionShown = 117;
// 120 bytes are shown whole. From 121 bytes on, at most 117 are kept and the three-byte "…" is
// added, so the shown text stays within 120 bytes.
constexpr size_t kInstructionWhole = 121; // shorter ones are shown whole

bool is_space(uint8_t c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

bool is_digit(uint8_t c) {
    return c >= '0' && c <= '9';
}

bool is_continuation(uint8_t c) {
    // UTF-8 bytes after the first of a character have the form 10xxxxxx. In "é" (C3 A9), A9
    // matches and C3 does not.
    return (c & 0xC0) == 0x80;
}

// The largest length up to `limit` that does not end inside a character.
size_t boundary_before(const char* text, size_t length, size_t limit) {
    if (length <= limit) return length;
    size_t cut = limit;
    // text[cut] is readable because limit is below length here. For "aé" (three bytes) and limit
    // 2, text[2] is a continuation byte, so the cut moves back to 1 and only "a" is kept.
    while (cut > 0 && is_continuation(static_cast<uint8_t>(text[cut])))
        cut--;
    return cut;
}

// White space runs become one space, none at either end; cut to fit on a character boundary.
void collapse(const uint8_t* text, size_t length, char* out, size_t size) {
    std::string collapsed;
    bool space = false;
    for (size_t i = 0; i < length; i++) {
        if (is_space(text[i])) {
            // A space is only noted here and written before the next visible character, so leading
            // and trailing white space disappears: "  RUN  a " becomes "RUN a".
            space = !collapsed.empty();
            continue;
        }
        if (space) collapsed += ' ';
        space = false;
        collapsed += static_cast<char>(text[i]);
    }
    // size must be at least 1, as one byte is reserved for the NUL.
    size_t n = boundary_before(collapsed.data(), collapsed.size(), size - 1);
    std::memcpy(out, collapsed.data(), n);
    out[n] = '\0';
}

uint32_t number_of(const uint8_t* digits, size_t length) {
    uint64_t value = 0;
    for (size_t i = 0; i < length; i++) {
        value = value * 10 + (digits[i] - '0');
        // Checking after every digit keeps the 64-bit value from overflowing, however long the run
        // is. Numbers too large for the result become UINT32_MAX.
        if (value > UINT32_MAX) return UINT32_MAX;
    }
    return static_cast<uint32_t>(value);
}

// One line of the form "#<n> [<stage> <current>/<total>] <instruction>".
bool parse_step_line(const uint8_t* line, size_t length, BuildStep& step) {
    // "#7 [build 2/5] RUN make" gives current 2, total 5 and the instruction "RUN make". Lines
    // without a bracket, or with no numbers in it such as "#1 [internal] load", are not steps.
    // `step` is written only on success.
    if (length == 0 || line[0] != '#') return false;
    const uint8_t* open = static_cast<const uint8_t*>(std::memchr(line, '[', length));
    if (!open) return false;
    size_t from = static_cast<size_t>(open - line) + 1;
    size_t close = from;
    while (close + 1 < length && !(line[close] == ']' && line[close + 1] == ' '))
        close++;
    if (close + 1 >= length) return false;
    size_t run = close;
    // Walks back from the bracket over digits and slashes, so a stage name before the numbers is
    // ignored as long as something else separates them.
    while (run > from && (is_digit(line[run - 1]) || line[run - 1] == '/'))
        run--;
    // The first "/" of the run with digits on both sides separates the numbers.
    for (size_t i = run; i < close; i++) {
        if (line[i] != '/' || i == run || !is_digit(line[i - 1]) || i + 1 >= close ||
            !is_digit(line[i + 1]))
            continue;
        size_t a = i;
        while (a > run && is_digit(line[a - 1]))
            a--;
        size_t b = i + 1;
        while (b < close && is_digit(line[b]))
            b++;
        BuildStep found;
        std::memset(&found, 0, sizeof found);
        found.current = number_of(line + a, i - a);
        found.total = number_of(line + i + 1, b - i - 1);
        collapse(line + close + 2, length - close - 2, found.instruction, sizeof found.instruction);
        // A step without an instruction is refused, because the other functions take an empty
        // instruction to mean that there is no step.
        if (!found.instruction[0]) return false;
        step = found;
        return true;
    }
    return false;
}

} // namespace

// The caller owns the returned object; null means that it could not be made, and a half-filled one
// is freed. The step members are left out when no step is known.
ValueNode* build_progress_value(const char* phase, const char* detail, const uint8_t* output,
                                uint64_t length, const BuildStep* step) {
    ValueNode* object = value_new_object();
    if (!object) return nullptr;
    bool ok = value_object_set_text(object, "phase", phase ? phase : "") &&
              value_object_set_text(object, "detail", detail ? detail : "");
    if (ok && step && step->instruction[0]) {
        ok = value_object_set_text(object, "instruction", step->instruction) &&
             value_object_set_int(object, "currentStep", step->current) &&
             value_object_set_int(object, "totalSteps", step->total);
        // Source lines count from 1, so 0 means that the instruction was not found in the
        // Dockerfile.
        if (ok && step->source_start_line)
            ok = value_object_set_int(object, "sourceStartLine", step->source_start_line) &&
                 value_object_set_int(object, "sourceEndLine", step->source_end_line);
    }
    if (ok) {
        uint64_t start = 0;
        if (output && length > build_progress_log_limit) {
            // Only the end of a long output is kept, since the newest lines matter most. A UTF-8
            // character has at most three continuation bytes, and this bound also stops the
            // skipping on bytes that are not valid text.
            start = length - build_progress_log_limit;
            // Begin at a character, not inside one (at most three bytes later).
            for (int i = 0; i < 3 && start < length && is_continuation(output[start]); i++)
                start++;
        }
        std::string log;
        if (output) log.assign(reinterpret_cast<const char*>(output) + start, length - start);
        ok = value_object_set_text(object, "log", log.c_str());
    }
    if (!ok) {
        value_free(object);
        return nullptr;
    }
    return object;
}

// Searches from the end, so the first match is the newest step. A carriage return ends a line too,
// because progress output may redraw a line without a newline.
bool build_progress_find_step(const uint8_t* output, uint64_t length, BuildStep& step) {
    if (!output) return false;
    uint64_t end = length;
    while (end > 0) {
        uint64_t start = end;
        while (start > 0 && output[start - 1] != '\n' && output[start - 1] != '\r')
            start--;
        if (end > start && parse_step_line(output + start, end - start, step)) return true;
        // Without this stop, start - 1 would wrap around at the first line.
        if (start == 0) break;
        end = start - 1;
    }
    return false;
}

void build_progress_map_source(const char* dockerfile, BuildStep& step) {
    step.source_start_line = 0;
    step.source_end_line = 0;
    if (!dockerfile || !step.instruction[0]) return;
    std::string joined;
    uint32_t line_number = 0;
    uint32_t first = 0;
    const char* at = dockerfile;
    while (*at) {
        const char* end = std::strchr(at, '\n');
        size_t length = end ? static_cast<size_t>(end - at) : std::strlen(at);
        line_number++;
        if (!first) first = line_number;
        size_t last = length;
        // Trailing white space is ignored when looking for the backslash, so a line ending in "\"
        // and a carriage return still continues.
        while (last > 0 && is_space(static_cast<uint8_t>(at[last - 1])))
            last--;
        bool continues = last > 0 && at[last - 1] == '\\';
        if (!joined.empty()) joined += ' ';
        joined.append(at, continues ? last - 1 : length);
        if (!continues) {
            char instruction[build_step_instruction_size];
            collapse(reinterpret_cast<const uint8_t*>(joined.data()), joined.size(), instruction,
                     sizeof instruction);
            if (std::strcmp(instruction, step.instruction) == 0) {
                step.source_start_line = first;
                step.source_end_line = line_number;
                return;
            }
            joined.clear();
            first = 0;
        }
        if (!end) break;
        at = end + 1;
    }
}

void build_progress_detail(const BuildStep& step, char* out, size_t size) {
    if (size == 0) return;
    size_t length = std::strlen(step.instruction);
    bool shortened = length >= kInstructionWhole;
    int shown = static_cast<int>(
        shortened ? boundary_before(step.instruction, length, kInstructionShown) : length);
    char detail[kDetailSize + 16];
    int n = std::snprintf(detail, sizeof detail, "Step %u of %u: %.*s%s", step.current, step.total,
                          shown, step.instruction, shortened ? "…" : "");
    size_t total = n < 0 ? 0 : static_cast<size_t>(n);
    if (total >= sizeof detail) total = sizeof detail - 1;
    // Even with two ten-digit numbers the text has at most 31 + 120 = 151 bytes, so only a smaller
    // `out` shortens it. The cut then falls between characters.
    size_t limit = size - 1 < kDetailSize - 1 ? size - 1 : kDetailSize - 1;
    size_t cut = boundary_before(detail, total, limit);
    std::memcpy(out, detail, cut);
    out[cut] = '\0';
}

void build_progress_callback(BuildProgressReporter& reporter, const uint8_t* output,
                             uint64_t length, uint64_t now_ms) {
    if (!reporter.report || !reporter.host || !reporter.container_id[0]) return;
    // A last update time of 0 means that nothing was reported yet, so the first call goes through
    // at once. That is why a clock value of 0 is stored as 1 below.
    if (reporter.last_update_ms && now_ms - reporter.last_update_ms < build_progress_interval_ms)
        return;
    reporter.last_update_ms = now_ms ? now_ms : 1;
    const ContainerHost& host = *reporter.host;
    BuildStep step;
    std::memset(&step, 0, sizeof step);
    char detail[kDetailSize];
    std::snprintf(detail, sizeof detail, "%s", kBuildingDetail);
    bool found = build_progress_find_step(output, length, step);
    ContainerRecord record;
    std::memset(&record, 0, sizeof record);
    // The Dockerfile is read again for each report, but only when there is a step to look up. If
    // the record or provider is unavailable, the step is still reported, without source lines.
    if (found && container_find(host, reporter.container_id, record, nullptr)) {
        RuntimeProvider provider;
        // The reporter's provider comes first, since during a runtime change the build may use
        // another one than the record names.
        const char* provider_id = reporter.provider_id ? reporter.provider_id : record.provider;
        if (ctrhost_provider_create(host, provider_id ? provider_id : "", &record, 0, provider)) {
            char* dockerfile = dockerfile_read(host, record, provider);
            build_progress_map_source(dockerfile, step);
            std::free(dockerfile);
            ctrhost_provider_free(host, provider);
        }
    }
    // Runs on every path, which is why the record is zeroed before the search.
    container_record_clear(record);
    if (found) build_progress_detail(step, detail, sizeof detail);
    ValueNode* value =
        build_progress_value("building", detail, output, length, found ? &step : nullptr);
    // The host takes ownership of the value; it is freed here only when it was not handed over.
    if (value && host.ctrhost_state_set)
        host.ctrhost_state_set(host.context, reporter.container_id, "buildProgress", value);
    else
        value_free(value);
}
