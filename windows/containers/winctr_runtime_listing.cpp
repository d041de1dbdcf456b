/*
 * Reads the text that runtime commands print and reduces it to fixed answers, without state and
 * without allocating anything the caller must free.
 */
#include "windows/containers/winctr_runtime_listing.h"

#include "common/json_reader.h"
#include "common/value_tree.h"

#include <cstring>

const char* winctr_listing_runtime_state(const char* listing, size_t length,
                                         const char* runtime_name) {
    size_t start = 0;
    while (start < length) {
        const char* end =
            static_cast<const char*>(std::memchr(listing + start, '\n', length - start));
        size_t stop = end ? static_cast<size_t>(end - listing) : length;
        ValuePtr line(json_parse_object(listing + start, stop - start));
        // Without a final LF, stop equals length, so start becomes length + 1 and the loop ends.
        start = stop + 1;
        if (!line) continue;
        ValueText names(value_object_get_string(line.get(), "Names"));
        if (!names || std::strcmp(names.get(), runtime_name) != 0) continue;
        ValueText state(value_object_get_string(line.get(), "State"));
        bool running = state && (std::strcmp(state.get(), "running") == 0 ||
                                 std::strcmp(state.get(), "restarting") == 0);
        // The first line with the name decides; any state but the two above, or none, counts as
        // stopped.
        return running ? "running" : "stopped";
    }
    return "absent";
}

bool winctr_engine_runs_linux(const char* output, size_t length) {
    // Comparing only the first 5 bytes lets the line end after the OS type pass.
    return length >= 5 && std::memcmp(output, "linux", 5) == 0;
}

const char* winctr_helper_platform(const char* architecture, size_t length) {
    // "amd64\r\n" shrinks from 7 to 5 bytes and then matches; an empty text falls through to the
    // aarch64 answer.
    while (length > 0 && (architecture[length - 1] == '\n' || architecture[length - 1] == '\r' ||
                          architecture[length - 1] == ' ')) {
        --length;
    }
    bool amd64 = length == 5 && std::memcmp(architecture, "amd64", 5) == 0;
    return amd64 ? "linux-x86_64" : "linux-aarch64";
}
