// Which of the host's runtime providers a request names, and the messages when it names none.
#include "containers/container_error.h"
#include "containers/container_host.h"

#include <cstring>

namespace {

const char* const kAnyRuntime = "The container runtime";

// With exactly one provider the message can name the one that would work; with none or several it
// stays general. A host without a noun gives an empty word, not a null one.
void refuse(const ContainerHost& host, ByteBuffer* error) {
    const char* noun = host.host_noun ? host.host_noun : "";
    if (host.provider_count == 1 && host.provider_ids)
        bytebuf_set_error(error, "Only %s is available on this %s.",
                          ctrhost_display_name_of(host, host.provider_ids[0]), noun);
    else
        bytebuf_set_error(error, "This container runtime is not available on this %s.", noun);
}

bool given(const char* requested) {
    return requested && requested[0];
}

} // namespace

// Never returns null, so the result can go straight into a message. A null id, a missing callback
// and an empty name all give the general wording.
const char* ctrhost_display_name_of(const ContainerHost& host, const char* provider_id) {
    const char* name = nullptr;
    if (host.ctrhost_provider_display_name && provider_id)
        name = host.ctrhost_provider_display_name(host.context, provider_id);
    return name && name[0] ? name : kAnyRuntime;
}

// Returns the host's own pointer and not the caller's, so the result does not depend on the
// request's text staying alive. The match is exact, including case.
const char* ctrhost_provider_known(const ContainerHost& host, const char* provider_id) {
    if (!provider_id || !host.provider_ids) return nullptr;
    for (uint64_t i = 0; i < host.provider_count; i++)
        if (host.provider_ids[i] && std::strcmp(host.provider_ids[i], provider_id) == 0)
            return host.provider_ids[i];
    return nullptr;
}

const char* ctrhost_provider_chosen(const ContainerHost& host, const char* requested,
                                    ByteBuffer* error) {
    // A named provider is never swapped for another: it is known or refused.
    if (given(requested)) return ctrhost_provider_required(host, requested, error);
    if (!host.provider_ids || host.provider_count == 0) {
        refuse(host, error);
        return nullptr;
    }
    // A quick look only: the create that follows asks again with a refresh.
    if (host.ctrhost_provider_available)
        for (uint64_t i = 0; i < host.provider_count; i++)
            if (host.ctrhost_provider_available(host.context, host.provider_ids[i], 0, nullptr))
                return host.provider_ids[i];
    // With none available the first is still returned, so the caller's next step reports the
    // failure. For A and B with only B available the result is B; with neither, A.
    return host.provider_ids[0];
}

const char* ctrhost_provider_required(const ContainerHost& host, const char* requested,
                                      ByteBuffer* error) {
    const char* known = given(requested) ? ctrhost_provider_known(host, requested) : nullptr;
    if (!known) refuse(host, error);
    return known;
}
