// Provider slot 15: the build context copied into the container's "Runtime" folder, so a build
// never reads a folder that changes under it. A registered outside context is checked first.
#include "common/file_util.h"
#include "common/str_util.h"
#include "containers/container_build_jobs.h"
#include "containers/container_error.h"
#include "daemon/container_host_linux.h"
#include "daemon/docker_provider.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

namespace {

// Earlier text in the buffer is kept, and the new message goes on a line of its own.
void append_line(ByteBuffer* error, const char* text) {
    if (!error) return;
    if (error->length) bytebuf_append_str(*error, "\n");
    bytebuf_append_str(*error, text);
}

// An existing folder, not a link, named by its canonical path.
bool custom_context_sound(const char* path) {
    // lstat looks at the last component itself, so a link to a folder is refused here. Links
    // higher up are caught by the comparison with realpath below, which also refuses spellings
    // such as "/srv/app/../data".
    struct stat info {};
    if (!path || lstat(path, &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    char* resolved = realpath(path, nullptr);
    bool same = resolved && std::strcmp(resolved, path) == 0;
    std::free(resolved);
    return same;
}

} // namespace

char* provider_stage_build_context_linux(void* context, const BuildDescription* build,
                                         ByteBuffer* error) {
    if (!build || !build->container_folder || !build->build_context_folder) return nullptr;
    if (build->custom_build_context) {
        if (!custom_context_sound(build->build_context_folder)) {
            append_line(
                error,
                "The registered build context must be an existing folder that is not a link.");
            return nullptr;
        }
        // The overlap matters only for self-modifying builds; other outside contexts need just the
        // folder check above.
        if (build->self_modifying &&
            docker_provider_overlaps_own_folders(context, build->build_context_folder)) {
            append_line(error, "A self-modifying build context cannot include or be inside Quern "
                               "Haven's own folders.");
            return nullptr;
        }
    }
    std::string runtime = std::string(build->container_folder) + "/Runtime";
    std::string staged = runtime + "/StagedBuildContext";
    // The old copy is removed first, because files since deleted from the source would otherwise
    // remain in the new build.
    if (!path_mkdir_all(runtime.c_str()) || !path_remove_tree(staged.c_str())) {
        append_line(error, "Could not prepare the staged build context.");
        return nullptr;
    }
    // A separate buffer shows whether the copy gave a reason of its own, so the general text is
    // used only when it did not.
    ByteBuffer copy_error;
    if (!linux_tree_copy(build->build_context_folder, staged.c_str(), &copy_error)) {
        append_line(error,
                    copy_error.length ? copy_error.c_str() : "Could not copy the build context.");
        return nullptr;
    }
    // The caller receives its own copy of the path and has to free it.
    return str_dup(staged.c_str());
}
