// The exported entry points of the registry request function. The host's API pipe, its HTTP
// handlers and its container host call them in-process; one slim reader/writer lock taken
// exclusively makes every call run alone in the process (the registry lock file orders them
// against other processes).
#include "windows/host/registry_request.h"

#include <cstdlib>
#include <windows.h>

namespace {
SRWLOCK request_lock = SRWLOCK_INIT;
}

extern "C" __declspec(dllexport) int QuernHavenRegistryRequest(const char* registry_path,
                                                               const uint8_t* message,
                                                               size_t message_length,
                                                               uint8_t** answer,
                                                               size_t* answer_length) {
    if (!registry_path || !message || !answer || !answer_length) return 0;
    *answer = nullptr;
    *answer_length = 0;
    if (message_length < 2 || message_length > registry_request_message_max) return 0;
    ByteBuffer built;
    AcquireSRWLockExclusive(&request_lock);
    bool ok = registry_request_answer(registry_path, message, message_length, built);
    ReleaseSRWLockExclusive(&request_lock);
    if (!ok) return 0;
    *answer_length = static_cast<size_t>(built.length);
    *answer = bytebuf_release(built);
    return 1;
}

extern "C" __declspec(dllexport) void QuernHavenRegistryFree(uint8_t* answer) {
    std::free(answer);
}
