// The change long-poll of the web interface (route 7) and the stamps it compares: an open page
// sends the stamps of its last answer and waits until the backends, one log file or the home
// view (layout record and container snapshot) change, or until 25 s have passed.
#pragma once

#include "common/ui_response.h"

#include <cstdint>
#include <string>
#include <vector>

struct ApiClient;
struct ApiLongPollHooks;

enum : uint32_t {
    CHANGE_ANSWER_SIZE = 40,
    CHANGE_BACKENDS = 1u << 0,
    CHANGE_LOG = 1u << 1,
    CHANGE_TIMED_OUT = 1u << 2,
    CHANGE_HOME_VIEW = 1u << 3,
};
constexpr int64_t CHANGE_WAIT_MS = 25000;

// A whole unsigned decimal text, else 0.
uint64_t str_parse_u64(const char* text);

// The stamps, compared only for equality.
uint64_t frontends_availability_stamp();
uint64_t backends_stamp();
uint64_t log_stamp_for_path(const char* path);
uint64_t log_stamp_for_backend(const char* service_id, int32_t index);
// The index-th log path of the backend in the user registry, else in the system registry.
// False when neither lists one. Reactor thread only: the registries' log rows are kept
// between calls while the files stay the same.
bool log_path_lookup(const char* service_id, int32_t index, std::string& out);

// Route 7. True when the client is to wait (its long-poll state is filled); otherwise the
// change answer is in the response.
bool change_request(ApiClient& client, const char* query, UiResponse& response);
// The 40-byte change answer with the current stamps, and the layout record when the home view
// changed and the record reads and validates. 500 "out of memory\n" when it cannot be built.
void change_answer_send(UiResponse& response, bool backends_changed, bool log_changed,
                        bool timed_out, uint64_t backends, uint64_t log, bool home_view_changed,
                        uint64_t home_view);
// The reactor's re-check of waiting clients on every turn uses these stamps and answer.
extern const ApiLongPollHooks web_change_hooks;
