/*
 * Decides, once per turn of the poll loop, which waiting long-polls get their answer now. A
 * waiting client holds the stamps it already knows; a differing stamp or a passed deadline makes
 * the hook send the answer, and the slot is finished. The backend and home-view stamps are read
 * once per pass, the log stamp per client.
 */
#include "daemon/api_reactor.h"

#include "common/api_messages.h"
#include "daemon/api_answer.h"

#include <new>

const ApiLongPollHooks* api_longpoll_hooks = nullptr;

namespace {

// A path wins over a service id. With neither, the client's own stamp comes back, so the answer
// carries it unchanged.
uint64_t current_log_stamp(const ApiLongPollHooks& hooks, const ApiClient& client) {
    if (!client.log_path.empty()) return hooks.log_stamp_of_path(client.log_path.c_str());
    if (!client.service_id.empty())
        return hooks.log_stamp_of_service(client.service_id.c_str(), client.log_index);
    return client.log_stamp;
}

} // namespace

namespace {

void recheck(std::vector<ApiClient>& clients) {
    const ApiLongPollHooks* hooks = api_longpoll_hooks;
    bool waiting = false;
    for (const ApiClient& client : clients)
        waiting |= client.longpoll_waiting;
    if (!hooks || !waiting) return;
    int64_t now = api_now_ms();
    uint64_t backends = hooks->backends_stamp();
    uint64_t home_view = hooks->home_view_stamp();
    // Backwards, because finishing a client may erase its slot and move the later ones down.
    for (size_t i = clients.size(); i-- > 0;) {
        ApiClient& client = clients[i];
        if (!client.longpoll_waiting) continue;
        bool watches_log = !client.log_path.empty() || !client.service_id.empty();
        uint64_t log = current_log_stamp(*hooks, client);
        bool timed_out = now >= client.longpoll_deadline;
        bool backends_changed = backends != client.backends_stamp;
        bool log_changed = watches_log && log != client.log_stamp;
        bool home_changed = client.watch_home_view && home_view != client.home_view_stamp;
        if (!timed_out && !backends_changed && !log_changed && !home_changed) continue;
        try {
            hooks->change_answer_send(client, timed_out, backends_changed, log_changed,
                                      home_changed, backends, log, home_view);
        } catch (const std::bad_alloc&) {
            // The client is still finished below, so it does not wait on.
            api_out_of_memory_send(client, API_ANSWER_UI);
        }
        api_client_finish(clients, i);
    }
}

} // namespace

void api_longpoll_recheck(std::vector<ApiClient>& clients) {
    try {
        recheck(clients);
    } catch (const std::bad_alloc&) {
        // The stamps could not be read this turn; the next turn reads them again.
    }
}
