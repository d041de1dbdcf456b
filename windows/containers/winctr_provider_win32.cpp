/*
 * Supplies the callbacks through which the shared container code reaches Windows, with either
 * docker.exe or wslc.exe behind them. winprov_fill allocates a context, hangs it on the provider
 * and points the slots at small adapters; an adapter that needs the context gets it back as its
 * first argument, and winprov_release frees it. Commands go to the process runner, and a
 * container's build also feeds a log file and the progress reporter while it runs. Records and
 * documents go through the winrec_ functions. For Docker, one more slot copies the helper files of
 * installed apps into folders named after their content.
 */
#include "windows/containers/winctr_provider_win32.h"

#include "common/hash.h"
#include "common/log.h"
#include "common/qrwv.h"
#include "common/value_tree.h"
#include "windows/containers/winctr_context_win32.h"
#include "windows/containers/winctr_records_win32.h"
#include "windows/containers/winctr_runtime_listing.h"
#include "windows/containers/winctr_snapshot_doc.h"
#include "windows/host/unique_handle_win32.h"
#include "windows/host/win_memory.h"
#include "windows/host/win_util_win32.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <objbase.h>

// The count is written three times: here, in the header and in prov_support_resources, which hands
// the names out in this order. A new entry means changing all three.
const char* const winprov_support_files[7] = {
    "Dockerfile",
    "quernhaven-container-init",
    "bin/quernhavend",
    "bin/quernctl",
    "bin/quernhaven-socket-bridge",
    "share/QUERNCTL.md",
    "share/skills/quern-haven/SKILL.md",
};

namespace {

// Largest encoded configuration that is stored, 4 MiB.
constexpr uint64_t configuration_limit = 4194304;
// Read limit for one helper file, 64 MiB. A failed read skips that file and the others go on.
constexpr uint64_t helper_file_limit = 67108864;

using Text = std::unique_ptr<char, decltype(&std::free)>;
using Wide = std::unique_ptr<wchar_t, decltype(&std::free)>;

WinProviderContext* of(void* context) {
    return static_cast<WinProviderContext*>(context);
}

// Null text gives an empty holder, so the adapters turn a null path into false by testing the
// holder alone.
Wide wide(const char* text) {
    return Wide(text ? win_utf8_to_wide(text) : nullptr, &std::free);
}

// Every kind other than WORKSPACE_DOCKER runs wslc.exe.
int program_of(const WinProviderContext& provider) {
    return provider.kind == WORKSPACE_DOCKER ? PROGRAM_DOCKER : PROGRAM_WSLC;
}

// A build's output: to build.log as it comes, the progress from the tail the runner keeps.
struct BuildOutput {
    WinProviderContext* provider;
    // Filled by the runner; the callback just reads it.
    ByteBuffer* tail;
    // Null when the log could not be opened; the build then runs without one. The UniqueHandle in
    // prov_run owns it.
    HANDLE log;
};

// Called from within process_run as pieces arrive. The log gets the new piece, but progress is
// worked out from the whole tail, so a line split over two pieces can still be read in full.
void build_output(void* argument, const uint8_t* bytes, uint64_t length) {
    auto* build = static_cast<BuildOutput*>(argument);
    if (build->log) {
        DWORD wrote = 0;
        // The result is ignored: a full disk costs log text, not the build.
        WriteFile(build->log, bytes, static_cast<DWORD>(length), &wrote, nullptr);
    }
    if (build->provider->report_build_progress && build->tail) {
        build_progress_callback(build->provider->progress, build->tail->data, build->tail->length,
                                ctrhost_tick_ms());
    }
}

// CREATE_ALWAYS drops the text of the previous build, and FILE_SHARE_READ lets others read the log
// while it grows. Failure comes back as null instead of INVALID_HANDLE_VALUE, because build_output
// tests the handle for null.
HANDLE build_log_open(const char* id) {
    Text folder(winrec_container_folder(id), &std::free);
    if (!folder) return nullptr;
    std::string path = std::string(folder.get()) + "\\build.log";
    Wide w = wide(path.c_str());
    HANDLE log = w ? CreateFileW(w.get(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr)
                   : INVALID_HANDLE_VALUE;
    return log == INVALID_HANDLE_VALUE ? nullptr : log;
}

// A build for a known container gets the log and the progress callback. Other commands, and builds
// without a container id, go to the runner with no callback.
bool prov_run(void* context, const char* const* arguments, ByteBuffer* out) {
    WinProviderContext* p = of(context);
    bool build = arguments && arguments[0] && std::strcmp(arguments[0], "build") == 0;
    if (!build || !p->container_id[0]) {
        return process_run(p->host, arguments, out, program_of(*p), nullptr, nullptr);
    }
    ByteBuffer own;
    // Progress needs a tail even when the caller wants no output, so a local buffer takes its
    // place and is freed below.
    ByteBuffer* tail = out ? out : &own;
    UniqueHandle log(build_log_open(p->container_id));
    BuildOutput state{p, tail, log.get()};
    bool ok = process_run(p->host, arguments, tail, program_of(*p), build_output, &state);
    bytebuf_free(own);
    return ok;
}

bool prov_path_exists(void*, const char* path) {
    Wide w = wide(path);
    return w && GetFileAttributesW(w.get()) != INVALID_FILE_ATTRIBUTES;
}

// Takes full drive paths below the root: "C:\a" can pass, while "C:\", "\\server\share" and
// relative paths are refused before the disk is asked. The tests run left to right, so a short
// text ends at its terminator and is not read past.
bool prov_is_directory(void*, const char* path) {
    if (!path || !std::isalpha(static_cast<unsigned char>(path[0])) || path[1] != ':' ||
        (path[2] != '\\' && path[2] != '/') || !path[3]) {
        return false;
    }
    Wide w = wide(path);
    DWORD attributes = w ? GetFileAttributesW(w.get()) : INVALID_FILE_ATTRIBUTES;
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool prov_overlaps(void*, const char* path) {
    return winprov_overlaps_own_folders(path);
}

char* prov_path_join(void*, const char* folder, const char* name) {
    return win_path_join(folder ? folder : "", name ? name : "");
}

bool prov_make_directory(void*, const char* path) {
    return path && win_user_dir_ensure(path);
}

bool prov_read_file(void*, const char* path, uint64_t limit, ByteBuffer* out) {
    return path && out && file_read_all_no_links(path, limit, *out);
}

bool prov_write_file(void*, const char* path, const uint8_t* data, uint64_t length) {
    return path && file_write_atomic(path, data, length);
}

// A file that is not there gives false too, since DeleteFileW fails on it.
bool prov_remove_file(void*, const char* path) {
    Wide w = wide(path);
    return w && DeleteFileW(w.get());
}

ValueNode* prov_configuration_load(void*, const char* id) {
    return id ? winrec_document_read(id, "configuration") : nullptr;
}

bool prov_configuration_save(void*, const char* id, const ValueNode* document) {
    ByteBuffer encoded;
    // The chain stops at the first failure, so a document that cannot be encoded or exceeds the
    // limit never reaches the registry. The buffer is freed either way.
    bool ok = id && qrwv_encode(document, encoded) && encoded.length <= configuration_limit &&
              winrec_document_write(id, "configuration", encoded.data, encoded.length);
    bytebuf_free(encoded);
    return ok;
}

bool prov_new_identifier(void*, char out[container_id_size]) {
    GUID guid;
    if (CoCreateGuid(&guid) != S_OK) return false;
    // The groups have 8, 4, 4, 4 and 12 digits, which with four hyphens make 36 characters. Zero
    // padding keeps that length fixed, and winprov_fill accepts an id only at exactly 36.
    std::snprintf(out, container_id_size, "%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  static_cast<unsigned long>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0],
                  guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                  guid.Data4[6], guid.Data4[7]);
    return true;
}

// The mask names the runtime field alone, although the id and provider are filled in as well.
bool prov_save_runtime_name(void* context, const char* id, const char* runtime_name) {
    RegistryRecordEntry entry;
    entry.id = id ? id : "";
    entry.provider = of(context)->kind == WORKSPACE_DOCKER ? "docker" : "wsl.container";
    entry.runtime_name = runtime_name ? runtime_name : "";
    return winrec_save(entry, record_field_runtime);
}

// Fails when winprov_fill could not work out one of the two paths. Whether the files exist is not
// checked here.
bool prov_support_resources(void* context, SupportResources* out) {
    WinProviderContext* p = of(context);
    if (!out || !p->bootstrap_folder || !p->support_dockerfile) return false;
    out->folder = p->bootstrap_folder;
    out->file_names.assign(winprov_support_files, winprov_support_files + 7);
    out->dockerfile_path = p->support_dockerfile;
    return true;
}

uint64_t prov_clock_ms(void*) {
    return ctrhost_tick_ms();
}

void prov_log(void*, const char* text) {
    log_print("%s\n", text ? text : "");
}

// Declared ahead because winprov_fill takes its address, while its body needs the folder helpers
// further down.
bool prov_prepare_helpers(void* context, const char* helpers_folder);

} // namespace

// The provider owns the new context until winprov_release; the host is borrowed and must outlive
// it. A context already in `out` is overwritten, not freed, so release a provider before filling
// it again.
void winprov_fill(ContainerHostContext* host, int kind, const char* id, int report,
                  RuntimeProvider& out) {
    bool docker = kind == WORKSPACE_DOCKER;
    auto* p = static_cast<WinProviderContext*>(win_xmalloc(sizeof(WinProviderContext)));
    p->host = host;
    p->kind = kind;
    char* exe = win_exe_directory();
    if (exe) p->bootstrap_folder = win_path_join(exe, "container-bootstrap");
    std::free(exe);
    Text state(winrec_state_folder(), &std::free);
    if (state) {
        p->support_dockerfile =
            win_path_join(state.get(), docker ? "support-image-docker.Dockerfile"
                                              : "support-image-wslc.Dockerfile");
    }
    // 37 bytes take the terminator along. An id of another length is ignored.
    if (id && std::strlen(id) == 36) std::memcpy(p->container_id, id, 37);
    p->report_build_progress = report ? 1 : 0;
    p->progress.host = &host->host;
    p->progress.provider_id = docker ? "docker" : "wsl.container";
    // The reporter keeps its own copy, so this has to follow the setting of container_id above.
    std::memcpy(p->progress.container_id, p->container_id, container_id_size);
    p->progress.report = p->report_build_progress;

    // Clears the slots and flags that are not set below.
    out = RuntimeProvider{};
    out.context = p;
    out.cli_label = docker ? "docker" : "wsl.container";
    out.remove_verb = docker ? "rm" : "remove";
    out.is_docker = docker;
    out.supports_init = docker;
    out.supports_stop_timeout = 1;
    out.supports_restart_policies = 1;
    out.supports_host_networking = 1;
    out.data_copy_without_network = 1;
    out.publish_with_protocol_suffix = docker;
    out.path_separators = "\\/";
    out.provider_run = prov_run;
    out.provider_path_exists = prov_path_exists;
    out.provider_is_directory = prov_is_directory;
    out.provider_overlaps_own_folders = prov_overlaps;
    out.provider_path_join = prov_path_join;
    out.provider_make_directory = prov_make_directory;
    out.provider_read_file = prov_read_file;
    out.provider_write_file = prov_write_file;
    out.provider_remove_file = prov_remove_file;
    out.provider_configuration_load = prov_configuration_load;
    out.provider_configuration_save = prov_configuration_save;
    out.provider_new_identifier = prov_new_identifier;
    // Null for wslc.exe, so callers must test this slot before using it.
    out.provider_prepare_helpers = docker ? prov_prepare_helpers : nullptr;
    out.provider_save_runtime_name = prov_save_runtime_name;
    out.provider_support_resources = prov_support_resources;
    out.provider_clock_ms = prov_clock_ms;
    out.provider_log = prov_log;
}

// The context is set to null afterwards, so a second call finds nothing to free.
void winprov_release(RuntimeProvider& provider) {
    WinProviderContext* p = of(provider.context);
    if (p) {
        std::free(p->bootstrap_folder);
        std::free(p->support_dockerfile);
        std::free(p);
    }
    provider.context = nullptr;
}

namespace {

// The final path name of a file or folder, ending in "\".
bool final_path(const char* path, std::wstring& out) {
    Wide w = wide(path);
    if (!w) return false;
    // No access rights are asked for, since the name is enough. FILE_FLAG_BACKUP_SEMANTICS is what
    // lets CreateFileW open a directory. Links are followed, so the name is that of their target.
    UniqueHandle handle(CreateFileW(w.get(), 0,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!handle) return false;
    wchar_t buffer[32768];
    DWORD n = GetFinalPathNameByHandleW(handle.get(), buffer, 32768, FILE_NAME_NORMALIZED);
    // A result of 32768 or more is the size that would have been needed; the buffer then holds no
    // usable name.
    if (n == 0 || n >= 32768) return false;
    out.assign(buffer, n);
    // Without the closing backslash "C:\Data" would count as a prefix of "C:\Database"; with it,
    // "C:\Data\" does not.
    if (out.empty() || out.back() != L'\\') out += L'\\';
    return true;
}

// The length test comes first, because the comparison reads a.size() characters from both texts.
bool prefix_ignoring_case(const std::wstring& a, const std::wstring& b) {
    return a.size() <= b.size() &&
           CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                static_cast<int>(a.size()), TRUE) == CSTR_EQUAL;
}

} // namespace

// In doubt the answer is true: a null path, or one that cannot be opened because it does not
// exist, counts as overlapping. Both directions are tried, so a parent of the state folder is
// caught as well as a folder inside it.
bool winprov_overlaps_own_folders(const char* path) {
    Text state(winrec_state_folder(), &std::free);
    std::wstring given, own;
    if (!path || !state || !final_path(path, given) || !final_path(state.get(), own)) return true;
    return prefix_ignoring_case(given, own) || prefix_ignoring_case(own, given);
}

namespace {

// The version becomes one folder name, so separators, colons and dots are refused. That rules out
// "..", and also a dotted version such as "1.2".
bool version_name_valid(const std::string& name) {
    return !name.empty() && name.find_first_of("\\/.:") == std::string::npos;
}

std::string engine_helper_platform(WinProviderContext* p) {
    const char* arguments[] = {"info", "--format", "{{.Architecture}}", nullptr};
    ByteBuffer output;
    bool ok = process_run(p->host, arguments, &output, PROGRAM_DOCKER, nullptr, nullptr);
    // If docker.exe fails, an empty text is passed and winctr_helper_platform alone decides the
    // platform.
    std::string platform = winctr_helper_platform(
        ok ? reinterpret_cast<const char*>(output.data) : "", ok ? output.length : 0);
    bytebuf_free(output);
    return platform;
}

// Calls `each` with the bare name of every matching entry. A folder that cannot be listed gives no
// calls and no error. The search handle stays open during the calls, which may start a search of
// their own.
template <class Each> void folder_each(const std::string& folder, bool want_folders, Each each) {
    Wide pattern = wide((folder + "\\*").c_str());
    if (!pattern) return;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(pattern.get(), &data);
    if (find == INVALID_HANDLE_VALUE) return;
    do {
        bool is_folder = data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
        // Links and junctions are skipped, so the walk stays inside the folder. `continue` jumps
        // to the loop condition, which fetches the next entry.
        if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) continue;
        if (is_folder != want_folders) continue;
        Text name(win_wide_to_utf8(data.cFileName), &std::free);
        // Drops "." and ".." together with other names that start with a dot.
        if (!name || name.get()[0] == '.') continue;
        each(std::string(name.get()));
    } while (FindNextFileW(find, &data));
    FindClose(find);
}

// Writes to helpers\app\digest\file, so changed content lands in a new folder. Parents are ensured
// before their children, and the first failure ends the chain.
bool helper_write(const std::string& helpers, const std::string& app, const std::string& file,
                  const ByteBuffer& content) {
    char digest[65];
    sha256_hex(content.data, content.length, digest);
    std::string folder = helpers + "\\" + app;
    std::string inner = folder + "\\" + digest;
    return win_user_dir_ensure(helpers.c_str()) && win_user_dir_ensure(folder.c_str()) &&
           win_user_dir_ensure(inner.c_str()) &&
           file_write_atomic((inner + "\\" + file).c_str(), content.data, content.length);
}

// True when at least one helper was written; false therefore also means that no app had any for
// this platform.
bool prov_prepare_helpers(void* context, const char* helpers_folder) {
    WinProviderContext* p = of(context);
    Wide target = wide(helpers_folder);
    if (!target) return false;
    // The old folder goes first, so helpers of removed apps or versions do not linger.
    // helper_write makes it anew when there is something to put in.
    if (GetFileAttributesW(target.get()) != INVALID_FILE_ATTRIBUTES)
        wintree_remove(target.get(), 0);
    Text state(winrec_state_folder(), &std::free);
    if (!state) return false;
    std::string apps = std::string(state.get()) + "\\apps";
    // Helpers follow the engine's architecture, as on Linux.
    std::string platform = engine_helper_platform(p);
    bool wrote = false;
    folder_each(apps, true, [&](const std::string& app) {
        ByteBuffer current;
        std::string version;
        // "current" names the installed version. If it cannot be read, the version stays empty and
        // the app is skipped below.
        if (file_read_all_no_links((apps + "\\" + app + "\\current").c_str(), 64, current)) {
            version.assign(reinterpret_cast<const char*>(current.data), current.length);
        }
        bytebuf_free(current);
        // A text of "12\r\n" becomes "12"; the line end would otherwise be part of the path.
        while (!version.empty() && (version.back() == '\n' || version.back() == '\r')) {
            version.pop_back();
        }
        // Leaves the lambda, so just this app is passed over.
        if (!version_name_valid(version)) return;
        std::string files = apps + "\\" + app + "\\" + version + "\\helpers\\" + platform;
        folder_each(files, false, [&](const std::string& file) {
            ByteBuffer content;
            if (file_read_all_no_links((files + "\\" + file).c_str(), helper_file_limit, content) &&
                helper_write(helpers_folder, app, file, content)) {
                wrote = true;
            }
            bytebuf_free(content);
        });
    });
    return wrote;
}

} // namespace
