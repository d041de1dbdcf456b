// Captures what a piece of code writes on standard error, on Linux and Windows alike.
#pragma once

#include <cstdio>
#include <string>
#ifdef _WIN32
#include <io.h>
// Swaps descriptor 2 for a temporary file while a callable runs, then reads the file back; the
// three macros hide the different names on each platform.
#define qh_dup _dup
#define qh_dup2 _dup2
#define qh_close _close
#else
#include <unistd.h>
#define qh_dup dup
#define qh_dup2 dup2
#define qh_close close
#endif

inline std::string read_stream(FILE* stream) {
    std::fflush(stream);
    std::rewind(stream);
    std::string text;
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, stream)) > 0)
        text.append(chunk, n);
    return text;
}

template <class Body> std::string capture_stderr(Body body) {
    FILE* sink = std::tmpfile();
    if (!sink) return "<no temporary file>";
    // Sends text buffered earlier to the real standard error, so it doesn't land in the sink.
    std::fflush(stderr);
    int saved = qh_dup(2);
    qh_dup2(fileno(sink), 2);
    body();
    // Must come before the restore, or buffered output of the body would miss the sink.
    std::fflush(stderr);
    qh_dup2(saved, 2);
    qh_close(saved);
    std::string text = read_stream(sink);
    std::fclose(sink);
    return text;
}
