// Time-stamped log lines on standard error.
#pragma once

#if defined(__GNUC__)
#define QH_PRINTF(a, b) __attribute__((format(printf, a, b)))
#else
#define QH_PRINTF(a, b)
#endif

// "[<local time %Y-%m-%dT%H:%M:%S%z>] <message>\n", written as one line and flushed.
void log_print(const char* format, ...) QH_PRINTF(1, 2);
