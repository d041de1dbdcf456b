// Any bytes as a transfer message against an in-memory host holding one export and one upload:
// every input gets exactly one well-formed reply, a message exactly when it failed, and the
// upload only ever grows exactly at its end.
#include "containers/container_host.h"
#include "containers/container_record.h"
#include "containers/container_transfers.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Backs the container host's file calls with two strings and a flag in memory. make_host puts the
// functions into the host table that transfer_handle_message receives, and file_size, read_at and
// write_at find their string through file_of in the shared files object. The entry point resets
// that object for each input, so no input sees what an earlier one left behind. It then checks the
// reply's head field by field and compares the upload with its starting text.
const char* const kFolder = "/t/00112233-4455-4677-8899-aabbccddeeff";

struct Files {
    std::string exported = std::string(3000, 'e');
    std::string upload;
    bool folder = true;
} files;

std::string* file_of(const char* path) {
    std::string p = path;
    if (!files.folder || p.compare(0, std::strlen(kFolder), kFolder) != 0) return nullptr;
    // The start and the end of the path are compared, not what lies between; 30 and 27 are the
    // lengths of the two file names.
    if (p.size() > 30 && p.compare(p.size() - 30, 30, "container.quernhaven-container") == 0)
        return &files.exported;
    if (p.size() > 27 && p.compare(p.size() - 27, 27, "upload.quernhaven-container") == 0)
        return &files.upload;
    return nullptr;
}

char* join(void*, const char* folder, const char* name) {
    return container_text_dup((std::string(folder) + "/" + name).c_str());
}

bool open_provider(void*, const char*, const char*, int, RuntimeProvider* out) {
    out->path_separators = "/";
    out->provider_path_join = join;
    return true;
}

char* transfer_folder(void*, const char* id, int) {
    // Skipping the three characters of /t/ leaves the id. Any other id leads to a folder where
    // file_of finds nothing.
    return container_text_dup(std::strcmp(id, kFolder + 3) == 0 ? kFolder : "/t/other");
}

int64_t file_size(void*, const char* path) {
    std::string* f = file_of(path);
    return f ? static_cast<int64_t>(f->size()) : -1;
}

bool read_at(void*, const char* path, uint64_t offset, uint64_t length, ByteBuffer* out,
             uint64_t* size) {
    std::string* f = file_of(path);
    if (!f) return false;
    *size = f->size();
    bytebuf_free(*out);
    // A read at or past the end succeeds with an empty buffer, and this test keeps the unsigned
    // subtraction from wrapping. Asking for 500 bytes at offset 2900 of the 3000-byte export gives
    // 100.
    if (offset < f->size())
        bytebuf_append(*out, f->data() + offset, std::min<uint64_t>(length, f->size() - offset));
    return true;
}

bool write_at(void*, const char* path, uint64_t offset, const uint8_t* data, uint64_t length,
              uint64_t* size) {
    std::string* f = file_of(path);
    if (!f || offset > f->size()) return false;
    // Overwrites up to the old end and extends past it: 5 bytes at offset 8 of a 10-byte upload
    // replace 2 and leave 13. Because overwriting is possible here, the entry point can notice a
    // handler that does it.
    f->replace(offset, std::min<uint64_t>(length, f->size() - offset),
               reinterpret_cast<const char*>(data), length);
    *size = f->size();
    return true;
}

bool tree_remove(void*, const char*) {
    files.folder = false;
    return true;
}

ContainerHost make_host() {
    ContainerHost host{};
    host.ctrhost_provider_open = open_provider;
    host.ctrhost_transfer_folder = transfer_folder;
    host.ctrhost_file_size = file_size;
    host.ctrhost_file_read_at = read_at;
    host.ctrhost_file_write_at = write_at;
    host.ctrhost_tree_remove = tree_remove;
    return host;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const ContainerHost host = make_host();
    files = Files();
    files.upload = "0123456789";
    std::string before = files.upload;
    ByteBuffer reply;
    if (!transfer_handle_message(host, nullptr, data, size, reply)) return 0; // memory ran out
    if (reply.length < transfer_reply_head || std::memcmp(reply.data, "QHCT", 4) != 0 ||
        bytebuf_load_u16(reply.data + 4) != 1)
        std::abort();
    uint16_t has_message = bytebuf_load_u16(reply.data + 6);
    uint32_t data_at = bytebuf_load_u32(reply.data + 24),
             data_length = bytebuf_load_u32(reply.data + 28);
    uint32_t message_at = bytebuf_load_u32(reply.data + 32);
    uint32_t message_length = bytebuf_load_u32(reply.data + 36);
    if (has_message > 1 || transfer_reply_head + data_length + message_length != reply.length)
        std::abort();
    if (has_message && (data_length || message_at != transfer_reply_head || !message_length ||
                        bytebuf_load_u64(reply.data + 8) || bytebuf_load_u64(reply.data + 16)))
        std::abort();
    if (data_length && data_at != transfer_reply_head) std::abort();
    if (data_length > transfer_chunk_limit) std::abort();
    // A write keeps what was there and adds only at the end.
    if (files.upload.compare(0, before.size(), before) != 0) std::abort();
    // After a successful write the field at byte 8 must hold the new size: 15 when 5 bytes join
    // the starting 10.
    if (!has_message && files.upload != before &&
        bytebuf_load_u64(reply.data + 8) != files.upload.size())
        std::abort();
    return 0;
}
