// The reactor's turn for the relay alone, on a thread of its own, for tests that drive the
// relay without the rest of the daemon.
#pragma once

#include "daemon/api_reactor.h"
#include "daemon/container_relay.h"

#include <algorithm>
#include <atomic>
#include <poll.h>
#include <thread>

// The reactor's turn, for the relay alone.
struct RelayLoop {
    std::atomic<bool> stop{false};
    std::atomic<int> changes{0};
    std::thread thread;
    void start() {
        thread = std::thread([this] {
            static pollfd entries[relay_poll_entry_limit + 1];
            while (!stop) {
                relay_requests_apply();
                int64_t wake = 0;
                size_t n = relay_poll_fill(entries, relay_poll_entry_limit + 1, api_now_ms(), wake);
                int64_t timeout = 20;
                if (wake > 0 && wake - api_now_ms() < timeout)
                    timeout = std::max<int64_t>(0, wake - api_now_ms());
                poll(entries, n, static_cast<int>(timeout));
                relay_poll_serve(entries, n, api_now_ms());
                if (relay_turn_end(api_now_ms())) changes++;
            }
            relay_shutdown_all();
        });
    }
    ~RelayLoop() {
        stop = true;
        if (thread.joinable()) thread.join();
    }
};
