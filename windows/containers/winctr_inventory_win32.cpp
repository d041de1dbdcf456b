/*
 * Gathers everything on the host that can name an image and joins it with what the runtime
 * reports. The container folders and their records give the reference text, the image listing is
 * marked against it, and then each container the runtime knows is inspected for its image. A
 * failure in any of these steps discards the whole inventory, because an image left unmarked by
 * missing data would look deletable.
 */
#include "windows/containers/winctr_inventory_win32.h"

#include "common/json_reader.h"
#include "common/value_tree.h"
#include "containers/container_record.h"
#include "windows/containers/winctr_context_win32.h"
#include "windows/containers/winctr_records_win32.h"
#include "windows/containers/winctr_snapshot_doc.h"
#include "windows/host/win_util_win32.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// 4 MiB, the limit given to each Dockerfile read.
constexpr uint64_t dockerfile_limit = 4194304;

using Text = std::unique_ptr<char, decltype(&std::free)>;

// Adds nothing when the document, its "realized" object or the Dockerfile string is absent; none
// of these is an error.
void realized_dockerfile_add(const char* id, std::string& out) {
    ValuePtr configuration(winrec_document_read(id, "configuration"));
    const ValueNode* realized =
        configuration ? value_object_get(configuration.get(), "realized") : nullptr;
    if (!realized || realized->kind != ValueKind::Object) return;
    const ValueNode* dockerfile = value_object_get(realized, "dockerfile");
    if (dockerfile && dockerfile->kind == ValueKind::String) {
        image_reference_add_text(out, dockerfile->data.bytes, dockerfile->data.length);
    }
}

// The managed image name is added only when the id has at least one registry record. A folder
// without records still contributes its Dockerfiles.
bool container_references(const std::string& folder, const char* id, std::string& out) {
    std::vector<RegistryRecordEntry> records;
    if (winrec_list(id, records) && !records.empty()) image_reference_add_container(out, id);
    std::string dockerfile = folder + "\\" + id + "\\Dockerfile";
    std::unique_ptr<wchar_t, decltype(&std::free)> wide(win_utf8_to_wide(dockerfile.c_str()),
                                                        &std::free);
    // The existence test separates a container without a Dockerfile, which is fine, from one whose
    // Dockerfile cannot be read. The latter fails the gathering, since the images it names would
    // stay unknown.
    if (wide && GetFileAttributesW(wide.get()) != INVALID_FILE_ATTRIBUTES) {
        ByteBuffer text;
        bool read = file_read_all(dockerfile.c_str(), dockerfile_limit, text);
        if (read) {
            image_reference_add_text(out, reinterpret_cast<const char*>(text.data), text.length);
        }
        bytebuf_free(text);
        if (!read) return false;
    }
    realized_dockerfile_add(id, out);
    return true;
}

// What the listing callback needs; it borrows the context and the entries from the caller.
struct ContainerScan {
    ContainerHostContext* context;
    int program;
    std::vector<ImageInventoryEntry>* entries;
};

// Starts one inspect process per listed container. A container that disappears between the listing
// and its inspection makes the command fail, and with it the inventory.
bool container_image_mark(void* argument, const ValueNode* object) {
    auto& scan = *static_cast<ContainerScan*>(argument);
    ValueText id(value_object_get_string(object, "ID"));
    if (!id || !*id) return false;
    const char* inspect[] = {"inspect", id.get(), nullptr};
    ByteBuffer output;
    bool ok = process_run(scan.context, inspect, &output, scan.program, nullptr, nullptr);
    ValuePtr first;
    if (ok) {
        const char* text = reinterpret_cast<const char*>(output.data);
        // Starting at the first brace steps over an opening array bracket. With the brace at
        // offset 2 of 500 bytes, 498 bytes go to the parser.
        const char* brace = static_cast<const char*>(std::memchr(text, '{', output.length));
        if (brace) first.reset(json_parse_object(brace, output.length - (brace - text)));
    }
    bytebuf_free(output);
    ValueText image(first ? value_object_get_string(first.get(), "Image") : nullptr);
    if (!image || !*image) return false;
    image_inventory_mark_image(*scan.entries, image.get());
    return true;
}

} // namespace

bool ctrhost_image_references(const char* containers_folder, const char* excluded,
                              std::string& out) {
    out.clear();
    std::string folder = containers_folder;
    std::unique_ptr<wchar_t, decltype(&std::free)> pattern(
        win_utf8_to_wide((folder + "\\*").c_str()), &std::free);
    if (!pattern) return false;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(pattern.get(), &data);
    // A missing folder succeeds with empty text; any other error fails, because containers may
    // exist that were not seen.
    if (find == INVALID_HANDLE_VALUE) {
        DWORD code = GetLastError();
        return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
    }
    bool ok = true;
    do {
        Text name(win_wide_to_utf8(data.cFileName), &std::free);
        // Only folders named by a UUID are containers; this also drops "." and "..".
        if (!name || !str_is_uuid(name.get())) continue;
        // The skipped folder adds neither its managed name nor its Dockerfiles to the text.
        if (excluded && _stricmp(name.get(), excluded) == 0) continue;
        if (!container_references(folder, name.get(), out)) ok = false;
    } while (ok && FindNextFileW(find, &data));
    FindClose(find);
    return ok;
}

bool ctrhost_image_inventory(ContainerHostContext* context, int kind, const char* excluded,
                             std::vector<ImageInventoryEntry>& out) {
    out.clear();
    bool docker = kind == WORKSPACE_DOCKER;
    int program = docker ? PROGRAM_DOCKER : PROGRAM_WSLC;
    // Docker's template prints one object per line; the listing reader takes that form as well as
    // an array. Untruncated IDs are needed because IDs are later compared for equality.
    const char* images[] = {
        "image", "list", "--no-trunc", "--format", docker ? "{{json .}}" : "json", nullptr};
    ByteBuffer listing;
    bool ok = process_run(context, images, &listing, program, nullptr, nullptr);
    Text state(winrec_state_folder(), &std::free);
    std::string references;
    // The chain stops at the first failure. The references must be complete before the listing is
    // read, as each entry is marked while it is parsed.
    ok = ok && state &&
         ctrhost_image_references((std::string(state.get()) + "\\containers").c_str(), excluded,
                                  references) &&
         image_inventory_from_listing(reinterpret_cast<const char*>(listing.data), listing.length,
                                      references, out);
    bytebuf_free(listing);
    if (ok) {
        // "--all" includes stopped containers, which also hold their image. `excluded` has no
        // effect here: a container the runtime still lists protects its image even when its folder
        // was skipped.
        const char* docker_ps[] = {"ps", "--all", "--no-trunc", "--format", "{{json .}}", nullptr};
        const char* wslc_list[] = {"list", "--all", "--no-trunc", "--format", "json", nullptr};
        ByteBuffer containers;
        ok = process_run(context, docker ? docker_ps : wslc_list, &containers, program, nullptr,
                         nullptr);
        ContainerScan scan{context, program, &out};
        ok = ok && image_listing_each_object(reinterpret_cast<const char*>(containers.data),
                                             containers.length, container_image_mark, &scan);
        bytebuf_free(containers);
    }
    if (!ok) {
        out.clear();
        return false;
    }
    // Comes last so that marks from the text and from the containers both reach the other tags of
    // the same image.
    image_inventory_mark_shared(out);
    return true;
}

bool ctrhost_image_deletable(const std::vector<ImageInventoryEntry>& entries,
                             const char* reference) {
    return image_inventory_deletable(entries, reference);
}
