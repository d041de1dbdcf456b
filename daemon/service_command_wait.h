// Registry commands that have to wait for a managed service to stop (a backend remove, a
// reload by upsert) are answered later: a detached thread waits for the process to end, and
// the reactor runs the command again when that thread reports. The reactor never waits.
#pragma once

#include "daemon/api_reactor.h"

#include <string>
#include <vector>

// Runs the command; true when it was answered, false when its answer is deferred (the client
// then waits for its worker like any other deferred request).
bool service_command_run(ApiClient& client, std::vector<std::string> args);
// The reactor's collection of the waiting thread's report: runs the command again and answers
// it; false while it has to wait once more.
bool service_command_resume(ApiClient& client, uint32_t status, const uint8_t* report,
                            uint64_t length);
