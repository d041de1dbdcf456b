/*
 * Builds a log line in memory from time stamp, message and newline, then sends it to stderr in one
 * piece.
 */
#include "common/log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>

// "%Y-%m-%dT%H:%M:%S%z" of now; Windows' %z gives a zone name, so the offset is computed there.
static void log_time_stamp(char* out, size_t size) {
    time_t now = time(nullptr);
    struct tm local {};
#if defined(_WIN32)
    localtime_s(&local, &now);
    struct tm utc {};
    gmtime_s(&utc, &now);
    long minutes = (local.tm_hour - utc.tm_hour) * 60 + (local.tm_min - utc.tm_min);
    // The year is compared first because tm_yday falls back to 0 at New Year. With local 01:30 on
    // the 2nd and UTC 23:30 on the 1st, minutes is -1320 and day is 1, so the sum is 120 and
    // prints as +0200.
    int day = (local.tm_year - utc.tm_year) ? (local.tm_year > utc.tm_year ? 1 : -1)
                                            : local.tm_yday - utc.tm_yday;
    minutes += day * 24 * 60;
    size_t n = strftime(out, size, "%Y-%m-%dT%H:%M:%S", &local);
    long magnitude = minutes < 0 ? -minutes : minutes;
    snprintf(out + n, size - n, "%c%02ld%02ld", minutes < 0 ? '-' : '+', magnitude / 60,
             magnitude % 60);
#else
    localtime_r(&now, &local);
    if (strftime(out, size, "%Y-%m-%dT%H:%M:%S%z", &local) == 0) out[0] = '\0';
#endif
}

void log_print(const char* format, ...) {
    char stamp[64];
    log_time_stamp(stamp, sizeof stamp);
    std::string line = "[";
    line += stamp;
    line += "] ";
    va_list args;
    va_start(args, format);
    va_list copy;
    // The measuring call uses up the list it is given, so it gets a copy and `args` stays fresh
    // for the second call.
    va_copy(copy, args);
    int n = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n > 0) {
        size_t start = line.size();
        // The extra byte is room for the NUL that vsnprintf writes; the second resize drops it.
        line.resize(start + static_cast<size_t>(n) + 1);
        vsnprintf(&line[start], static_cast<size_t>(n) + 1, format, args);
        line.resize(start + static_cast<size_t>(n));
    }
    va_end(args);
    line += '\n';
    // One write per line so that lines from several threads do not interleave.
    fwrite(line.data(), 1, line.size(), stderr);
    fflush(stderr);
}
