// The texts that builds read from outside: Dockerfiles, plain build output, size texts and
// listed-command lines. Each reader must stay within its limits whatever it is given.
#include "common/value_tree.h"
#include "containers/container_build_progress.h"
#include "containers/container_dockerfile.h"
#include "containers/container_state.h"
#include "containers/container_storage.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Expects text without NUL bytes, since the readers take C strings and the length check on the
// base image compares against the whole text. The returned strings are heap memory that is
// released here with free.
void dockerfile(const std::string& text) {
    bool needs_entry_point = false;
    char* lines = dockerfile_support_lines(text.c_str(), &needs_entry_point);
    if (!lines) std::abort();
    if (needs_entry_point && !std::strstr(lines, "ENTRYPOINT")) std::abort();
    std::free(lines);
    ByteBuffer error;
    // The result may be null, which free accepts, so this call only exercises the reader.
    std::free(dockerfile_ensure_support(text.c_str(), false, &error));
    char* base = dockerfile_base_image(text.c_str());
    // Even a text that names no image must give a string, never null.
    if (!base || std::strlen(base) > text.size()) std::abort();
    std::free(base);
}

// Follows one step through the chain: find it in the raw bytes, map it to the lines of the text,
// describe it, then build the value from all of these. Input without a step ends at once.
void progress(const uint8_t* data, size_t size, const std::string& text) {
    BuildStep step;
    if (!build_progress_find_step(data, size, step)) return;
    if (!step.instruction[0] || std::strlen(step.instruction) >= sizeof step.instruction)
        std::abort();
    build_progress_map_source(text.c_str(), step);
    // Equal line numbers pass, as for a step on a single line.
    if (step.source_start_line > step.source_end_line) std::abort();
    char detail[256];
    build_progress_detail(step, detail, sizeof detail);
    // 255 is the buffer's 256 bytes less the terminator.
    if (std::strlen(detail) > 255) std::abort();
    ValuePtr value(build_progress_value("building", detail, data, size, &step));
    if (!value) return; // an instruction that is no text is refused as a whole
    ValueText log(value_object_get_string(value.get(), "log"));
    if (log && std::strlen(log.get()) > build_progress_log_limit * 3) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    // Without a NUL, find gives npos and substr keeps everything; "FROM a\0b" becomes "FROM a".
    std::string terminated = text.substr(0, text.find('\0'));
    dockerfile(terminated);
    progress(data, size, terminated);
    uint64_t bytes = 0;
    container_size_parse(terminated.c_str(), bytes);
    ContainerListedCommand command;
    // Unlike the other readers this one gets the full length, NUL bytes included, so an accepted
    // command has to be checked for them field by field.
    if (container_command_line_parse(text.data(), text.size(), command)) {
        for (const std::string& field :
             {command.id, command.display_name, command.folder, command.user, command.icon_path})
            if (field.find('\0') != std::string::npos) std::abort();
        for (const std::string& word : command.words)
            if (word.find('\0') != std::string::npos) std::abort();
    }
    return 0;
}
