// The storage operations of the Windows host: the image inventory of one runtime, the build
// cache prune of Docker and the deletion of images that nothing of the host names.
#include "windows/containers/winctr_container_request_win32.h"

#include "common/value_tree.h"
#include "containers/container_error.h"
#include "containers/container_request.h"
#include "containers/container_view.h"
#include "windows/containers/winctr_context_win32.h"
#include "windows/containers/winctr_inventory_win32.h"
#include "windows/containers/winctr_snapshot_doc.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

ValueNode* text_node(const std::string& text) {
    return value_new_data(ValueKind::String, text.data(), text.size());
}

// The one message for a failure at any stage, even after some images were deleted, hence the
// advice to refresh before retrying.
const char* const kStorage = "Storage inventory changed or cleanup failed. Refresh storage and "
                             "check the runtime log before retrying.";
// Counted before duplicates are dropped. It bounds the work of a request, as each distinct
// reference costs an inventory and a deletion.
constexpr uint64_t kReferenceLimit = 1024;

// Takes the list by value to add the null that ends it. The pointers are borrowed, so their
// strings must outlive the call. The program's output is collected and dropped; only success or
// failure is passed on.
bool run(ContainerHostContext* context, int kind, std::vector<const char*> arguments) {
    arguments.push_back(nullptr);
    ByteBuffer output;
    bool ok =
        process_run(context, arguments.data(), &output,
                    kind == WORKSPACE_DOCKER ? PROGRAM_DOCKER : PROGRAM_WSLC, nullptr, nullptr);
    bytebuf_free(output);
    return ok;
}

// Every element a string that the inventory lists as deletable; duplicates dropped.
bool references_of(const ValueNode* images, const std::vector<ImageInventoryEntry>& inventory,
                   std::vector<std::string>& out) {
    if (!images || images->kind != ValueKind::Array) return false;
    // An empty array passes and deletes nothing, while a missing or non-array value was refused
    // above.
    uint64_t count = value_count(images);
    if (count > kReferenceLimit) return false;
    for (uint64_t i = 0; i < count; i++) {
        ValueText reference(value_string_dup(value_array_at(images, i)));
        // One bad reference refuses the whole request, and as delete_each runs only after this
        // check, nothing has been deleted by then.
        if (!reference || !ctrhost_image_deletable(inventory, reference.get())) return false;
        bool seen = false;
        for (const std::string& r : out)
            seen = seen || r == reference.get();
        // The first mention keeps its place: a, b, a becomes a, b. Without this the second
        // deletion of a would be reported as a failure.
        if (!seen) out.push_back(reference.get());
    }
    return true;
}

// Each reference is checked against a new inventory right before it is deleted: a container
// may have started using it since the request was checked.
void delete_each(ContainerHostContext* context, int kind, const std::vector<std::string>& list,
                 ValueNode* deleted, ValueNode* failures) {
    for (const std::string& reference : list) {
        std::vector<ImageInventoryEntry> now;
        // An inventory that cannot be read counts as a failure of this reference, and the loop
        // goes on with the next.
        bool ok = ctrhost_image_inventory(context, kind, nullptr, now) &&
                  ctrhost_image_deletable(now, reference.c_str());
        // The two runtimes name the command differently: "image rm" for Docker, "image delete" for
        // the other.
        if (ok && kind == WORKSPACE_DOCKER)
            ok = run(context, kind, {"image", "rm", reference.c_str()});
        else if (ok)
            ok = run(context, kind, {"image", "delete", reference.c_str()});
        if (ok) {
            value_array_push(deleted, text_node(reference));
        } else {
            std::string text =
                reference + ": image is now in use or deletion failed. Refresh storage and retry.";
            value_array_push(failures, text_node(text));
        }
    }
}

bool storage_object(ContainerHostContext* context, int kind, ValueNode* deleted,
                    ValueNode* failures, ValueNode* result) {
    // Owned from the first line, so every early return below frees both arrays; the caller has
    // already released them.
    ValuePtr owned_deleted(deleted), owned_failures(failures);
    std::vector<ImageInventoryEntry> inventory;
    // Read again after any cleanup, so the list shows the images that remain, not those the
    // request was checked against.
    if (!ctrhost_image_inventory(context, kind, nullptr, inventory)) return false;
    ValuePtr storage(value_new_object());
    ValueNode* images = value_new_array();
    // storage owns the array once it is set; images stays as a plain pointer for filling it.
    if (!storage || !value_object_set(storage.get(), "images", images) || !images) return false;
    for (const ImageInventoryEntry& entry : inventory) {
        if (!ctrhost_image_deletable(inventory, entry.reference.c_str())) continue;
        ValueNode* image = value_new_object();
        if (!value_array_push(images, image) || !image ||
            !value_object_set_text(image, "reference", entry.reference.c_str()))
            return false;
    }
    // The chain stops at the first failure, and an array not yet released is then still freed by
    // its owner. The result gets its "storage" member only in the last step, when the object is
    // complete.
    return value_object_set(storage.get(), "deleted", owned_deleted.release()) &&
           value_object_set(storage.get(), "failures", owned_failures.release()) &&
           value_object_set_bool(storage.get(), "supportsBuildCacheCleanup",
                                 kind == WORKSPACE_DOCKER) &&
           value_object_set(result, "storage", storage.release());
}

bool storage_run(ContainerHostContext* context, const ContainerRequest& request,
                 ValueNode* result) {
    ValueText provider(value_object_get_string(request.arguments, "runtimeProviderID"));
    // A request without a provider is treated like a WSL distribution, which has no image
    // inventory here and is refused.
    int kind = provider ? winctr_provider_kind(provider.get()) : WORKSPACE_WSL_DISTRIBUTION;
    if (kind == WORKSPACE_WSL_DISTRIBUTION) return false;
    std::vector<ImageInventoryEntry> inventory;
    // Read before anything is changed, so a runtime whose inventory cannot be read is not pruned
    // or cleaned either.
    if (!ctrhost_image_inventory(context, kind, nullptr, inventory)) return false;
    ValuePtr deleted(value_new_array()), failures(value_new_array());
    if (!deleted || !failures) return false;
    const char* op = request.operation;
    if (std::strcmp(op, "cleanContainerBuildCache") == 0) {
        if (kind != WORKSPACE_DOCKER) return false;
        // Prunes build cache older than 168 hours, which is 7 days, while letting Docker keep 10GB
        // of it. "--force" skips the confirmation prompt, which nobody could answer here.
        if (!run(context, kind,
                 {"builder", "prune", "--force", "--filter", "until=168h", "--keep-storage",
                  "10GB"}))
            return false;
    } else if (std::strcmp(op, "cleanContainerStorage") == 0) {
        std::vector<std::string> references;
        if (!references_of(value_object_get(request.arguments, "images"), inventory, references))
            return false;
        delete_each(context, kind, references, deleted.get(), failures.get());
    }
    // "containerStorage" matches neither branch and comes straight here, so its deleted and
    // failures arrays are empty.
    return storage_object(context, kind, deleted.release(), failures.release(), result);
}

} // namespace

bool ctrhost_storage_operation(ContainerHostContext* context, const ContainerRequest& request,
                               ValueNode* result, ByteBuffer* error) {
    // The detail of what failed is not passed on; every false from storage_run ends in the same
    // text.
    if (storage_run(context, request, result)) return true;
    bytebuf_set_error(error, "%s", kStorage);
    return false;
}
