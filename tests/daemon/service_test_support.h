// Waiting and reading helpers shared by the service manager tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>

inline uint64_t service_test_now_ms() {
    using namespace std::chrono;
    return uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// Polls every 10 ms for at most `timeout_ms`; true once `done` holds.
inline bool eventually(const std::function<bool()>& done, int timeout_ms = 10000) {
    for (uint64_t end = service_test_now_ms() + uint64_t(timeout_ms);
         service_test_now_ms() < end;) {
        if (done()) return true;
        usleep(10000);
    }
    return done();
}

// The pid that the probe service wrote as "pid N" into its report, or -1.
inline long report_pid(const std::string& path) {
    std::ifstream in(path);
    std::string word;
    long pid = -1;
    if (in >> word >> pid && word == "pid") return pid;
    return -1;
}
