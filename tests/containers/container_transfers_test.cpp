// Transfer messages against an in-memory host: reads of an export, and writes whose size check
// and write must not interleave with another writer's.
#include "common/value_tree.h"
#include "containers/container_host.h"
#include "containers/container_record.h"
#include "containers/container_transfers.h"

#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

const char* const kId = "00112233-4455-4677-8899-aabbccddeeff";

// Stands for one transfer folder with an export file and an upload file. The folder flag decides
// whether the files exist at all, whatever the strings hold.
struct MemoryHost {
    ContainerHost table{};
    std::mutex mutex; // guards the strings, not the transfer logic
    std::string exported, upload;
    bool folder = true;
    int size_delay_ms = 0; // widens the window between the size check and the write
    int locks = 0;
};

// The table's functions are lambdas without captures, so they find the host through this pointer.
// Only one host can be installed at a time, and it has to outlive every call made through its
// table.
MemoryHost* memory = nullptr;

// Returns null when the folder is gone or the path is not one of the two for kId, which the
// callers report as a missing file. The size, read and write functions call it with the mutex
// held.
std::string* file_of(const char* path) {
    std::string p = path;
    if (!memory->folder) return nullptr;
    if (p == std::string("/t/") + kId + "/container.quernhaven-container") return &memory->exported;
    if (p == std::string("/t/") + kId + "/upload.quernhaven-container") return &memory->upload;
    return nullptr;
}

void install(MemoryHost& host) {
    memory = &host;
    ContainerHost& t = host.table;
    t.ctrhost_provider_open = [](void*, const char*, const char*, int, RuntimeProvider* out) {
        out->path_separators = "/";
        out->provider_path_join = [](void*, const char* folder, const char* name) {
            return container_text_dup((std::string(folder) + "/" + name).c_str());
        };
        return true;
    };
    t.ctrhost_transfer_folder = [](void*, const char* id, int) {
        return container_text_dup((std::string("/t/") + id).c_str());
    };
    // A missing file has size -1, which keeps it apart from an empty one.
    t.ctrhost_file_size = [](void*, const char* path) -> int64_t {
        int64_t size = -1;
        {
            std::lock_guard<std::mutex> guard(memory->mutex);
            if (std::string* f = file_of(path)) size = static_cast<int64_t>(f->size());
        }
        // Sleeps after the guard is released. Holding the mutex here would make the second writer
        // wait and would hide the very overlap that the test wants to provoke.
        std::this_thread::sleep_for(std::chrono::milliseconds(memory->size_delay_ms));
        return size;
    };
    t.ctrhost_file_read_at = [](void*, const char* path, uint64_t offset, uint64_t length,
                                ByteBuffer* out, uint64_t* size) {
        std::lock_guard<std::mutex> guard(memory->mutex);
        std::string* f = file_of(path);
        if (!f) return false;
        *size = f->size();
        bytebuf_free(*out);
        // The check keeps the unsigned subtraction below from wrapping. Reading 100 bytes at
        // offset 5 of a 10-byte file yields min(100, 5) = 5 bytes; past the end the read succeeds
        // with no data and still reports the size.
        if (offset < f->size())
            bytebuf_append(*out, f->data() + offset,
                           std::min<uint64_t>(length, f->size() - offset));
        return true;
    };
    t.ctrhost_file_write_at = [](void*, const char* path, uint64_t offset, const uint8_t* data,
                                 uint64_t length, uint64_t* size) {
        std::lock_guard<std::mutex> guard(memory->mutex);
        std::string* f = file_of(path);
        if (!f) return false;
        // Grows the file first, so that the replace finds a full range to overwrite;
        // std::string::replace throws when the offset lies beyond the end.
        if (f->size() < offset + length) f->resize(offset + length);
        f->replace(offset, length, reinterpret_cast<const char*>(data), length);
        *size = f->size();
        return true;
    };
    // Only the flag changes. The strings stay, but file_of no longer finds them.
    t.ctrhost_tree_remove = [](void*, const char*) {
        memory->folder = false;
        return true;
    };
}

// Builds a 48-byte header followed by the data. Operation 1 reads and operation 2 writes; only a
// write fills in the data position, 48, and the data size, while a read leaves both at zero. The
// 16 raw bytes of the identifier are kId without its dashes.
std::string message_of(uint16_t operation, uint64_t offset, uint64_t length,
                       const std::string& data = "") {
    std::string m(48, '\0');
    auto* b = reinterpret_cast<uint8_t*>(m.data());
    std::memcpy(b, "QHCT", 4);
    bytebuf_store_u16(b + 4, 1);
    bytebuf_store_u16(b + 6, operation);
    const uint8_t id[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x46, 0x77,
                            0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    std::memcpy(b + 8, id, 16);
    bytebuf_store_u64(b + 24, offset);
    bytebuf_store_u64(b + 32, length);
    bytebuf_store_u32(b + 40, operation == 2 ? 48 : 0);
    bytebuf_store_u32(b + 44, operation == 2 ? static_cast<uint32_t>(data.size()) : 0);
    return m + data;
}

// For a read, first is the offset to continue from and second is the size of the whole export.
struct Parsed {
    uint64_t first = 0, second = 0;
    std::string data, message;
};

// Splits a reply into its 40-byte header, data and message, and checks that the three parts
// account for every byte.
Parsed send(MemoryHost& host, const std::string& message,
            const TransferUploadLock* lock = nullptr) {
    ByteBuffer reply;
    EXPECT_TRUE(transfer_handle_message(
        host.table, lock, reinterpret_cast<const uint8_t*>(message.data()), message.size(), reply));
    Parsed p;
    // Stops before the header loads, which would otherwise read past the end of a short reply.
    if (reply.length < 40) return p;
    p.first = bytebuf_load_u64(reply.data + 8);
    p.second = bytebuf_load_u64(reply.data + 16);
    uint32_t da = bytebuf_load_u32(reply.data + 24), dl = bytebuf_load_u32(reply.data + 28);
    uint32_t ma = bytebuf_load_u32(reply.data + 32), ml = bytebuf_load_u32(reply.data + 36);
    EXPECT_EQ(40u + dl + ml, reply.length);
    if (dl) p.data.assign(reinterpret_cast<const char*>(reply.data) + da, dl);
    if (ml) p.message.assign(reinterpret_cast<const char*>(reply.data) + ma, ml);
    return p;
}

} // namespace

TEST(ContainerTransfers, ReadsEndTheExportOnlyAtItsLastByte) {
    MemoryHost host;
    install(host);
    host.exported = "0123456789";
    // A requested length of 0 still returns one byte, so a client that keeps asking moves forward:
    // the next offset is 1 of 10.
    Parsed one = send(host, message_of(1, 0, 0));
    EXPECT_EQ(one.data, "0");
    EXPECT_EQ(one.first, 1u);
    EXPECT_EQ(one.second, 10u);
    // Past the end is a mistake of the client: a message, and the export stays.
    EXPECT_EQ(send(host, message_of(1, 11, 5)).message,
              "The shared container is no longer available.");
    EXPECT_TRUE(host.folder);
    Parsed middle = send(host, message_of(1, 1, 4));
    EXPECT_EQ(middle.data, "1234");
    EXPECT_TRUE(host.folder);
    // The request asks for more than is left and gets the last five bytes. Reaching offset 10 of
    // 10 ends the export and removes its folder, so the read after it finds nothing.
    Parsed last = send(host, message_of(1, 5, 100));
    EXPECT_EQ(last.data, "56789");
    EXPECT_EQ(last.first, 10u);
    EXPECT_FALSE(host.folder);
    EXPECT_EQ(send(host, message_of(1, 0, 10)).message,
              "The shared container is no longer available.");
}

// Both threads write at offset 0. If both measured the size before either wrote, both would
// succeed and mix their bytes. Whoever comes second must instead see the first upload's size and
// be told to continue at 300 or 200.
TEST(ContainerTransfers, TwoWritersAtOneOffsetNeverBothWrite) {
    // Static, so that the capture-free lambdas below can use it.
    static std::mutex hook_mutex;
    static const TransferUploadLock hook{
        [](const char*) -> void* {
            hook_mutex.lock();
            // A plain int is enough because it is only changed while the hook's mutex is held.
            memory->locks++;
            return &hook_mutex;
        },
        [](void* token) { static_cast<std::mutex*>(token)->unlock(); }};
    // The first round passes no hook, so the message handler has to keep the writers apart by
    // itself; the second round checks that a supplied hook is used.
    for (const TransferUploadLock* lock :
         {static_cast<const TransferUploadLock*>(nullptr), &hook}) {
        MemoryHost host;
        install(host);
        host.size_delay_ms = 50;
        const std::string a(300, 'a'), b(200, 'b');
        Parsed ra, rb;
        std::thread one([&] { ra = send(host, message_of(2, 0, a.size(), a), lock); });
        std::thread two([&] { rb = send(host, message_of(2, 0, b.size(), b), lock); });
        // Both threads are joined before any assertion that can leave the test, since destroying a
        // thread that was not joined ends the program.
        one.join();
        two.join();
        // Exactly one of the two messages must be empty, which means one winner and one refusal.
        ASSERT_NE(ra.message.empty(), rb.message.empty()) << ra.message << " / " << rb.message;
        const std::string& winner = ra.message.empty() ? a : b;
        EXPECT_EQ(host.upload, winner);
        EXPECT_EQ((ra.message.empty() ? rb : ra).message,
                  "The container transfer expected offset " + std::to_string(winner.size()) +
                      ", not 0.");
        // Each of the two sends takes the lock once, including the one that is refused.
        if (lock) EXPECT_EQ(host.locks, 2);
    }
}

// Upper case is accepted and lowered, but the dashes are required, unlike in a container request,
// which also takes 32 bare digits. The identifier becomes part of a folder path, so text such as
// "../../" has to be refused here.
TEST(ContainerTransfers, TransferIdentifiersAreLowerCaseUuids) {
    struct Case {
        const char* given;
        const char* id; // null: refused
    };
    const std::vector<Case> cases = {
        {"00112233-4455-4677-8899-AABBCCDDEEFF", "00112233-4455-4677-8899-aabbccddeeff"},
        {"00112233-4455-4677-8899-aabbccddeeff", "00112233-4455-4677-8899-aabbccddeeff"},
        {"00112233445546778899aabbccddeeff", nullptr},
        {"../../00112233-4455-4677-8899-aabb", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        ValueNode* arguments = value_new_object();
        value_object_set(arguments, "transferID",
                         value_new_data(ValueKind::String, c.given, std::strlen(c.given)));
        // Read only after success; a refused argument is judged by its error text alone.
        char id[container_id_size];
        ByteBuffer error;
        bool ok = transfer_id_argument(arguments, id, &error);
        value_free(arguments);
        EXPECT_EQ(ok, c.id != nullptr) << c.given;
        if (c.id)
            EXPECT_STREQ(id, c.id);
        else
            EXPECT_STREQ(error.c_str(), "The transfer identifier is invalid.");
    }
}
