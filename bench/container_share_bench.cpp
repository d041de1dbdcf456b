// Share archives in-process with the Linux host table: an upload and a download of an archive
// through transfer messages of 16,000,000-byte chunks, in bytes per second, and the export of a
// container with a large mounted folder, its time and the peak resident sizes of this process
// and of its children (tar). Prints "name value" lines.
//
//   container_share_bench [transfer MiB, default 1024] [mounted folder MiB, default 2048]
#include "common/registry_store.h"
#include "common/value_tree.h"
#include "containers/container_record.h"
#include "containers/container_share.h"
#include "containers/container_transfers.h"
#include "daemon/container_host_linux.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMiB = 1048576;
// The text form of the 16 id bytes in head. The two must stay equal, or the messages would name
// another transfer than the folder prepared here.
const char* const kTransfer = "00112233-4455-4677-8899-aabbccddeeff";

// Builds the 48-byte message header: operation at 6, id at 8, offset at 24, length at 32. Bytes
// not written stay zero.
std::string head(uint16_t operation, uint64_t offset, uint64_t length) {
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
    // Operation 2 carries data, so it also states where the payload starts, right after the
    // header, and its length in 32 bits.
    if (operation == 2) {
        bytebuf_store_u32(b + 40, 48);
        bytebuf_store_u32(b + 44, static_cast<uint32_t>(length));
    }
    return m;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The size is checked before the status is read. 40 bytes also cover the fields the download loop
// takes from bytes 8 and 28.
bool failed(const ByteBuffer& reply) {
    return reply.length < 40 || bytebuf_load_u16(reply.data + 6) != 0;
}

// Uploads an archive chunk by chunk, then downloads the same file, calling the message handler
// directly without a socket. A failed chunk ends the program.
void transfers(const ContainerHost& host, uint64_t total) {
    char* folder = host.ctrhost_transfer_folder(host.context, kTransfer, 1);
    std::string upload = std::string(folder) + "/" + transfer_upload_file;
    std::ofstream(upload, std::ios::trunc).close();
    std::string message;
    auto start = std::chrono::steady_clock::now();
    for (uint64_t at = 0; at < total; at += transfer_chunk_limit) {
        // The last chunk may be shorter: 1 GiB is 67 chunks of 16,000,000 bytes and one of
        // 1,741,824.
        uint64_t n = std::min<uint64_t>(transfer_chunk_limit, total - at);
        message = head(2, at, n);
        // Appends the payload behind the header, filled with one letter per chunk: 'a' for chunk
        // 0, 'b' for chunk 1, and 'a' again for chunk 26.
        message.resize(48 + n, static_cast<char>('a' + (at / transfer_chunk_limit) % 26));
        ByteBuffer reply;
        if (!transfer_handle_message(host, nullptr,
                                     reinterpret_cast<const uint8_t*>(message.data()),
                                     message.size(), reply) ||
            failed(reply)) {
            std::fprintf(stderr, "upload failed at %llu\n", static_cast<unsigned long long>(at));
            std::exit(1);
        }
    }
    double upload_seconds = seconds_since(start);
    // The uploaded file becomes the export, so the download needs no second archive. The rename
    // falls outside both timings.
    fs::rename(upload, std::string(folder) + "/" + transfer_export_file);
    start = std::chrono::steady_clock::now();
    uint64_t received = 0;
    // The loop has no step of its own: the next offset comes from each reply, and it ends when
    // that reaches total. Every request asks for the full chunk limit, even near the end.
    for (uint64_t at = 0; at < total;) {
        std::string m = head(1, at, transfer_chunk_limit);
        ByteBuffer reply;
        if (!transfer_handle_message(host, nullptr, reinterpret_cast<const uint8_t*>(m.data()),
                                     m.size(), reply) ||
            failed(reply)) {
            std::fprintf(stderr, "download failed at %llu\n", static_cast<unsigned long long>(at));
            std::exit(1);
        }
        at = bytebuf_load_u64(reply.data + 8);
        received += bytebuf_load_u32(reply.data + 28);
    }
    double download_seconds = seconds_since(start);
    std::printf("transfer_bytes %llu\n", static_cast<unsigned long long>(received));
    std::printf("upload_bytes_per_second %.0f\n", double(total) / upload_seconds);
    std::printf("download_bytes_per_second %.0f\n", double(total) / download_seconds);
    // Prints 1 when the folder is gone after the last chunk. The path is still needed here, so it
    // is freed only afterwards.
    std::printf("export_removed_after_last_chunk %d\n", fs::exists(folder) ? 0 : 1);
    std::free(folder);
}

// Fills a folder, stores a configuration that mounts it, then times the export of that container
// and reports peak memory.
void export_with_folder(const ContainerHost& host, const fs::path& root, uint64_t bytes) {
    fs::path mounted = root / "Mounted";
    fs::create_directories(mounted);
    std::string block(kMiB, 'm');
    for (uint64_t written = 0, file = 0; written < bytes; file++) {
        std::ofstream out(mounted / ("part-" + std::to_string(file)), std::ios::binary);
        // Each file gets at most 64 blocks of 1 MiB, so 2048 MiB makes 32 files. Both conditions
        // are needed to stop within the last file.
        for (int i = 0; i < 64 && written < bytes; i++, written += kMiB)
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    fs::path context = root / "Definition";
    fs::create_directories(context);
    std::ofstream(context / "Dockerfile") << "FROM alpine:3.22\n";

    // The texts duplicated into the record are released by container_record_clear at the end.
    ContainerRecord record{};
    std::snprintf(record.id, sizeof record.id, "0123abcd-4567-49ef-8123-456789abcdef");
    record.provider = container_text_dup("docker");
    record.display_name = container_text_dup("Bench");
    record.build_context_path = container_text_dup(context.string().c_str());
    record.flags = container_record_managed;
    RuntimeProvider provider{};
    // The provider is opened only to store the configuration and is closed again before the timed
    // export.
    if (!host.ctrhost_provider_open(host.context, "docker", record.id, 0, &provider)) std::exit(1);
    ValuePtr configuration(container_configuration_empty());
    ValueNode* mount = value_new_object();
    std::string path = mounted.string();
    // The lengths are given by hand and must match the literals: 36 here, 7 for the name and 5 for
    // the guest path.
    value_object_set(mount, "id",
                     value_new_data(ValueKind::String, "11111111-2222-4333-8444-555555555555", 36));
    value_object_set(mount, "name", value_new_data(ValueKind::String, "Mounted", 7));
    value_object_set(mount, "hostPath",
                     value_new_data(ValueKind::String, path.data(), path.size()));
    value_object_set(mount, "guestPath", value_new_data(ValueKind::String, "/data", 5));
    value_object_set_bool(mount, "isReadOnly", false);
    value_array_push(value_object_get(configuration.get(), "mounts"), mount);
    provider.provider_configuration_save(provider.context, record.id, configuration.get());
    host.ctrhost_provider_close(host.context, &provider);

    ValuePtr arguments(value_new_object()), result(value_new_object());
    value_object_set_bool(arguments.get(), "includeMountedFolders", true);
    ByteBuffer error;
    auto start = std::chrono::steady_clock::now();
    bool ok = container_share_prepare(host, record, arguments.get(), result.get(), &error);
    // Taken before the result is looked at, so reporting adds nothing to the time.
    double seconds = seconds_since(start);
    if (!ok) {
        std::fprintf(stderr, "export failed: %s\n", error.c_str());
        std::exit(1);
    }
    // The figure for this process is its peak since it started, so the earlier transfers count
    // too. The one for children is the largest single child already waited for, not a sum. Linux
    // gives both in KiB.
    rusage self{}, children{};
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &children);
    const ValueNode* count = value_object_get(result.get(), "byteCount");
    std::printf("export_folder_bytes %llu\n", static_cast<unsigned long long>(bytes));
    // Prints -1 when the result has no byteCount.
    std::printf("export_archive_bytes %lld\n", count ? static_cast<long long>(count->integer) : -1);
    std::printf("export_seconds %.2f\n", seconds);
    std::printf("export_peak_rss_kib %ld\n", self.ru_maxrss);
    std::printf("export_children_peak_rss_kib %ld\n", children.ru_maxrss);
    container_record_clear(record);
}

} // namespace

int main(int argc, char** argv) {
    uint64_t transfer_mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    uint64_t folder_mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 2048;
    fs::path root = fs::temp_directory_path() / ("qh-share-bench-" + std::to_string(getpid()));
    fs::create_directories(root);
    // The home and registry paths are set before the host table is used, so the data goes into the
    // temporary folder.
    setenv("QUERNHAVEN_HOME", (root / "home").c_str(), 1);
    registry_set_paths((root / "registry.qrwa").c_str(), "");
    const ContainerHost& host = linux_container_host();
    transfers(host, transfer_mib * kMiB);
    export_with_folder(host, root, folder_mib * kMiB);
    // The registry is pointed away from the folder before the folder is deleted.
    registry_set_paths("", "");
    fs::remove_all(root);
    return 0;
}
