/*
 * Reads and saves one layout record held as a registry resource. A save opens the model for
 * writing, reads the stored record just as a GET would, converted or empty ones included, and
 * compares revisions. It then puts a copy of the body with a raised revision into the model and
 * passes that to the release hook; the changed hook runs once this has succeeded.
 */
#include "windows/host/layout_store.h"

#include "common/home_layout.h"
#include "common/registry_store.h"

#include <cstring>
#include <limits>
#include <string>

namespace {

// The size test comes first, so a value shorter than 8 bytes is never compared past its end.
bool starts_with_magic(const std::vector<uint8_t>& data, const char* magic) {
    return data.size() >= 8 && std::memcmp(data.data(), magic, 8) == 0;
}

bool registry_open(const char* path, bool writing, RegistryModel& model,
                   const LayoutStoreHooks& hooks) {
    std::string error;
    if (registry_load(model, path, writing, error)) return true;
    hooks.log(hooks.context, error.empty() ? "Registry open failed." : error.c_str());
    return false;
}

bool record_saved(const char* path, const uint8_t* body, uint64_t length,
                  const LayoutStoreHooks& hooks, ByteBuffer& out, int& status) {
    RegistryModel model;
    if (!registry_open(path, true, model, hooks)) return false;
    ByteBuffer stored;
    bool read = layout_store_read(model, stored);
    uint64_t revision = read ? layout_revision(stored.data) : 0;
    bytebuf_free(stored);
    if (!read) return false;
    // A body must carry the revision it was based on. With 7 stored, a body of revision 7 is saved
    // as 8, and a second body still at 7 then gets 409.
    if (layout_revision(body) != revision) {
        status = 409;
        return false;
    }
    // The largest revision has no successor; adding 1 would wrap to 0.
    if (revision == std::numeric_limits<uint64_t>::max()) return false;
    if (!bytebuf_append(out, body, length)) return false;
    bytebuf_store_u64(out.data + 8, revision + 1);
    // On failure the copied body is freed again, since a filled `out` would read as a saved
    // record.
    if (!registry_resource_put(model, LAYOUT_RESOURCE_KEY, out.data, out.length) ||
        !hooks.release(hooks.context, model)) {
        bytebuf_free(out);
        return false;
    }
    hooks.changed(hooks.context);
    return true;
}

} // namespace

bool layout_store_read(const RegistryModel& model, ByteBuffer& out) {
    bytebuf_free(out);
    const ResourceRow* row =
        registry_resource_find(const_cast<RegistryModel*>(&model), LAYOUT_RESOURCE_KEY);
    if (!row) return layout_empty_record(out);
    const std::vector<uint8_t>& data = row->data;
    if (starts_with_magic(data, LAYOUT_OLD_MAGIC))
        return layout_convert_old(data.data(), data.size(), out);
    if (!layout_validate(data.data(), data.size(), nullptr)) return false;
    return bytebuf_append(out, data.data(), data.size());
}

void layout_store_request(const char* registry_path, bool save, const uint8_t* body,
                          uint64_t length, const LayoutStoreHooks& hooks, ByteBuffer& out,
                          int& status) {
    bytebuf_free(out);
    if (save) {
        if (!layout_validate(body, length, nullptr)) {
            status = 400;
            return;
        }
        // The failed paths leave no body: the dispatcher answers them.
        record_saved(registry_path, body, length, hooks, out, status);
        return;
    }
    RegistryModel model;
    if (!registry_open(registry_path, false, model, hooks)) return;
    layout_store_read(model, out);
    std::string ignored;
    registry_close(model, false, ignored);
}
