// Host slots 29 to 46: tree and file operations, archives through tar.exe, clocks and the
// runtime descriptor.
#include "containers/container_error.h"
#include "windows/containers/winctr_archive_names.h"
#include "windows/containers/winctr_context_win32.h"
#include "windows/containers/winctr_paths.h"
#include "windows/containers/winctr_records_win32.h"
#include "windows/containers/winctr_slots_win32.h"
#include "windows/containers/winctr_snapshot_doc.h"
#include "windows/host/unique_handle_win32.h"
#include "windows/host/win_memory.h"
#include "windows/host/win_util_win32.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using Wide = std::unique_ptr<wchar_t, decltype(&std::free)>;

constexpr const char* archive_unsafe =
    "The shared container is not a valid archive, or contains unsafe paths or links.";

// The pointer is the one ctrhost_table_fill stored in host.context; slots get it back untyped.
ContainerHostContext* of(void* context) {
    return static_cast<ContainerHostContext*>(context);
}

// Null text gives an empty Wide, as does a null result of the conversion, so callers test the
// pointer before use.
Wide wide(const char* text) {
    return Wide(text ? win_utf8_to_wide(text) : nullptr, &std::free);
}

bool winslot_tree_copy(void*, const char* source, const char* destination, ByteBuffer* error) {
    // The destination must be tested first: without one, wintree_copy_or_delete deletes the source
    // instead of copying it.
    if (source && destination && wintree_copy_or_delete(source, destination, 0)) return true;
    bytebuf_set_error(error, "Could not copy %s. Linked folders and files cannot be copied.",
                      source ? source : "");
    return false;
}

bool winslot_tree_remove(void*, const char* path) {
    Wide w = wide(path);
    return w && wintree_remove(w.get(), 0);
}

// A null path counts as having links, in line with wintree_has_links, where whatever cannot be
// read counts as a link.
bool winslot_tree_has_links(void*, const char* path) {
    return !path || wintree_has_links(path, 0);
}

// No replace flag is given, so an existing destination file makes the move fail. The copy flag
// lets a file move to another volume; a folder cannot be moved that way.
bool winslot_path_move(void*, const char* from, const char* to) {
    Wide a = wide(from), b = wide(to);
    return a && b && MoveFileExW(a.get(), b.get(), MOVEFILE_WRITE_THROUGH | MOVEFILE_COPY_ALLOWED);
}

// A junction or a folder link carries the directory attribute too, so the reparse bit is tested as
// well and such a path answers false.
bool winslot_is_directory(void*, const char* path) {
    Wide w = wide(path);
    if (!w) return false;
    DWORD attributes = GetFileAttributesW(w.get());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
           !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool winslot_is_absolute(void*, const char* path) {
    return winctr_is_absolute_path(path);
}

// The answer lives until the thread's next call; the engine copies it at once.
const char* winslot_base_name(void*, const char* path) {
    thread_local std::string base;
    base = winctr_path_base_text(path);
    return base.c_str();
}

char* winslot_transfer_folder(void*, const char* id, int create) {
    return winrec_transfer_folder(id, create != 0);
}

// A plain file opened without following a reparse point; folders and links are refused.
HANDLE plain_file_open(const char* path, bool write) {
    Wide w = wide(path);
    if (!w) return INVALID_HANDLE_VALUE;
    DWORD access = GENERIC_READ | (write ? GENERIC_WRITE : 0);
    // The reparse flag opens a link itself instead of its target, and the backup flag lets a
    // folder open at all, so the attribute test below sees what the path really names.
    // OPEN_EXISTING means a missing file is never created, and sharing only reads keeps other
    // writers out while the handle is open.
    HANDLE file = CreateFileW(w.get(), access, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return file;
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
        CloseHandle(file);
        return INVALID_HANDLE_VALUE;
    }
    return file;
}

// -1 stands for every failure, a folder or link included; an empty file gives 0.
int64_t winslot_file_size(void*, const char* path) {
    UniqueHandle file(plain_file_open(path, false));
    LARGE_INTEGER size;
    if (!file || !GetFileSizeEx(file.get(), &size)) return -1;
    return size.QuadPart;
}

// Appends to what out already holds and may deliver fewer bytes than asked. An offset at or past
// the end succeeds with nothing added, and file_size still tells the caller where the end is. An
// offset above the signed 64-bit range turns negative and fails at the seek.
bool winslot_file_read_at(void*, const char* path, uint64_t offset, uint64_t length,
                          ByteBuffer* out, uint64_t* file_size) {
    UniqueHandle file(plain_file_open(path, false));
    LARGE_INTEGER size, at;
    at.QuadPart = static_cast<LONGLONG>(offset);
    if (!file || !out || !GetFileSizeEx(file.get(), &size) ||
        !SetFilePointerEx(file.get(), at, nullptr, FILE_BEGIN)) {
        return false;
    }
    uint64_t want = length > 0 ? length : 1;
    // ReadFile takes a 32-bit count, so longer requests are cut to 2147483647 bytes and the caller
    // has to ask again from a later offset.
    if (want > 0x7fffffff) want = 0x7fffffff;
    if (!bytebuf_reserve(*out, want)) win_out_of_memory();
    DWORD got = 0;
    if (!ReadFile(file.get(), out->data + out->length, static_cast<DWORD>(want), &got, nullptr)) {
        return false;
    }
    out->length += got;
    out->data[out->length] = 0;
    if (file_size) *file_size = static_cast<uint64_t>(size.QuadPart);
    return true;
}

// Writes into an existing file and reports the size of the whole file, not the bytes written.
// Writing 10 bytes at offset 95 of a 100 byte file gives 105. If a later piece fails, the earlier
// ones stay in the file.
bool winslot_file_write_at(void*, const char* path, uint64_t offset, const uint8_t* data,
                           uint64_t length, uint64_t* new_size) {
    UniqueHandle file(plain_file_open(path, true));
    LARGE_INTEGER at, size;
    at.QuadPart = static_cast<LONGLONG>(offset);
    if (!file || !SetFilePointerEx(file.get(), at, nullptr, FILE_BEGIN)) return false;
    uint64_t done = 0;
    while (done < length) {
        // Pieces of at most 1 GiB fit the DWORD count: 2.5 GiB goes out as 1, 1 and 0.5 GiB.
        DWORD piece = length - done > 0x40000000 ? 0x40000000 : static_cast<DWORD>(length - done);
        DWORD wrote = 0;
        // A write that succeeds with 0 bytes would repeat this loop forever, so it counts as a
        // failure.
        if (!WriteFile(file.get(), data + done, piece, &wrote, nullptr) || wrote == 0) return false;
        done += wrote;
    }
    if (!GetFileSizeEx(file.get(), &size)) return false;
    if (new_size) *new_size = static_cast<uint64_t>(size.QuadPart);
    return true;
}

// The profile text can go once the folder is built as a string of its own; the caller gets a
// separate copy to free.
char* winslot_share_folder_default(void*) {
    char* profile = win_known_folder(FOLDERID_Profile);
    std::string folder = winctr_share_folder_default(profile);
    std::free(profile);
    return win_xstrdup(folder.c_str());
}

// Hands back a heap copy of the path, unchanged, with an empty text for null, so the caller has a
// text of its own in either case.
char* winslot_path_normalize(void*, const char* path) {
    return win_xstrdup(path ? path : "");
}

uint64_t winslot_time_wall_ms(void*) {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    // FILETIME counts 100 ns ticks in two 32-bit halves. The high half is widened before the
    // shift, since shifting a 32-bit value by 32 is undefined.
    uint64_t ticks = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    return winctr_file_time_to_unix_ms(ticks);
}

void winslot_sleep_ms(void*, uint64_t milliseconds) {
    // 0xffffffff means INFINITE to Sleep, so longer waits stop one below it, at about 49.7 days.
    Sleep(static_cast<DWORD>(milliseconds > 0xfffffffe ? 0xfffffffe : milliseconds));
}

ValueNode* winslot_runtime_descriptor(void*, const char* provider, const char*) {
    return winctr_runtime_descriptor(provider);
}

bool archive_create_slot(void* context, const char* archive, const char* folder,
                         const char* const* entries, ByteBuffer* error) {
    return winslot_archive_create(of(context), archive, folder, entries, error);
}

bool archive_extract_slot(void* context, const char* archive, const char* destination,
                          ByteBuffer* error) {
    return winslot_archive_extract(of(context), archive, destination, error);
}

// Turns a command's output into the error text: "\r\ntar: failed \n" becomes "tar: failed", and
// output of nothing but blanks gives the fallback. Blanks inside the text stay.
void set_trimmed_output(ByteBuffer* error, const ByteBuffer& output, const char* fallback) {
    // An empty buffer may have null data, which must not reach the string constructor.
    std::string text(reinterpret_cast<const char*>(output.data ? output.data : (const uint8_t*)""),
                     output.length);
    size_t start = text.find_first_not_of(" \t\r\n");
    size_t end = text.find_last_not_of(" \t\r\n");
    text = start == std::string::npos ? "" : text.substr(start, end - start + 1);
    // The text goes in as an argument, not as the format, because a percent sign in the output
    // would otherwise be read as a conversion.
    bytebuf_set_error(error, "%s", text.empty() ? fallback : text.c_str());
}

} // namespace

// Entries is a list ended by null. The -C option makes tar look the names up inside the folder, so
// they are stored relative to it.
bool winslot_archive_create(ContainerHostContext* context, const char* archive, const char* folder,
                            const char* const* entries, ByteBuffer* error) {
    std::vector<const char*> arguments = {"-czf", archive, "-C", folder};
    size_t count = 0;
    while (entries && entries[count])
        ++count;
    // Passing only some of the names would make an archive that misses content.
    if (count > winctr_archive_entry_limit) {
        bytebuf_set_error(error, "The container operation failed.");
        return false;
    }
    for (size_t i = 0; i < count; ++i)
        arguments.push_back(entries[i]);
    // The argument list has no count, so the null marks its end; it must be pushed after the last
    // entry.
    arguments.push_back(nullptr);
    ByteBuffer output;
    bool ok = process_run(context, arguments.data(), &output, PROGRAM_TAR, nullptr, nullptr);
    if (!ok) set_trimmed_output(error, output, "The container operation failed.");
    bytebuf_free(output);
    return ok;
}

// Lists the archive twice before unpacking: the plain listing goes to the check of the names, the
// verbose one to the check of the entries. Each step runs only if the one before succeeded, so a
// rejected archive does not even get its destination folder made. Every failure, a tar that could
// not run included, gives the same message.
bool winslot_archive_extract(ContainerHostContext* context, const char* archive,
                             const char* destination, ByteBuffer* error) {
    ByteBuffer names, verbose;
    const char* list[] = {"-tzf", archive, nullptr};
    const char* list_verbose[] = {"-tvzf", archive, nullptr};
    bool ok =
        process_run(context, list, &names, PROGRAM_TAR, nullptr, nullptr) &&
        process_run(context, list_verbose, &verbose, PROGRAM_TAR, nullptr, nullptr) &&
        winctr_archive_names_safe(reinterpret_cast<const char*>(names.data), names.length) &&
        winctr_archive_entries_plain(reinterpret_cast<const char*>(verbose.data), verbose.length) &&
        win_user_dir_ensure(destination);
    bytebuf_free(names);
    bytebuf_free(verbose);
    if (ok) {
        // The two options keep owners and permissions recorded in the archive from being restored
        // on the extracted files.
        const char* extract[] = {
            "-xzf",      archive, "--no-same-owner", "--no-same-permissions", "-C",
            destination, nullptr};
        ok = process_run(context, extract, nullptr, PROGRAM_TAR, nullptr, nullptr);
    }
    if (!ok) bytebuf_set_error(error, "%s", archive_unsafe);
    return ok;
}

// Sets only its own slots, so it has to run after ctrhost_table_fill has reset the table.
void winslot_fill_files(ContainerHost& host) {
    host.ctrhost_tree_copy = winslot_tree_copy;
    host.ctrhost_tree_remove = winslot_tree_remove;
    host.ctrhost_tree_has_links = winslot_tree_has_links;
    host.ctrhost_path_move = winslot_path_move;
    host.ctrhost_is_directory = winslot_is_directory;
    host.ctrhost_is_absolute_path = winslot_is_absolute;
    host.ctrhost_path_base_name = winslot_base_name;
    host.ctrhost_transfer_folder = winslot_transfer_folder;
    host.ctrhost_archive_create = archive_create_slot;
    host.ctrhost_archive_extract = archive_extract_slot;
    host.ctrhost_file_size = winslot_file_size;
    host.ctrhost_file_read_at = winslot_file_read_at;
    host.ctrhost_file_write_at = winslot_file_write_at;
    host.ctrhost_share_folder_default = winslot_share_folder_default;
    host.ctrhost_path_normalize = winslot_path_normalize;
    host.ctrhost_time_wall_ms = winslot_time_wall_ms;
    host.ctrhost_sleep_ms = winslot_sleep_ms;
    host.ctrhost_runtime_descriptor = winslot_runtime_descriptor;
}
