// The home-layout record of the Windows host, kept as the value of one resource of the user
// registry. GET reads it (an older QHLAY001 value converted on every read, the stored value
// unchanged); POST saves it with the revision check, under the registry's writer lock so that
// two saves of one revision cannot both succeed, also across processes.
#pragma once

#include "common/byte_buffer.h"
#include "common/registry_model.h"

#include <cstdint>

// A stored key of the registry: kept as written.
inline constexpr const char* LAYOUT_RESOURCE_KEY = "quernmill.home.layout";

struct LayoutStoreHooks {
    void* context;
    // The host's release after a save: saves the model and publishes the endpoint names;
    // false when the save failed.
    bool (*release)(void* context, RegistryModel& model);
    // The loader's message of a failed open.
    void (*log)(void* context, const char* message);
    // After a successful save: the generation grows and the waiting long-polls wake.
    void (*changed)(void* context);
};

// The record as a GET reads it: the stored valid record, the conversion of a QHLAY001 value, or
// the empty record when none is stored. False (out empty) for anything else.
bool layout_store_read(const RegistryModel& model, ByteBuffer& out);

// The "/api/layout" handler with `status` preset to 200: `save` false reads, true saves `body`.
// It leaves the record in `out`, or leaves `out` empty and sets `status` (400, 409) or leaves
// it 200 for the dispatcher's 500.
void layout_store_request(const char* registry_path, bool save, const uint8_t* body,
                          uint64_t length, const LayoutStoreHooks& hooks, ByteBuffer& out,
                          int& status);
