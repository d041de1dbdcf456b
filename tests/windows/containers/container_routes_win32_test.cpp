// The container routes and the request endpoint of the Windows host against a real context:
// resumable uploads and downloads on disk, the snapshot, record and transfer bodies, the
// in-process call of the API pipe, the operations on a WSL distribution through the wsl.exe
// stand-in, the storage operations through the docker.exe stand-in, and the relay refusals.
#include "memory_registry_win32.h"
#include "runner_fixture_win32.h"

#include "../host/memory_peer.h"
#include "common/api_messages.h"
#include "common/qrwv.h"
#include "common/value_tree.h"
#include "containers/container_view.h"
#include "windows/containers/winctr_http_routes.h"
#include "windows/containers/winctr_snapshot_doc.h"
#include "windows/host/http_request.h"
#include "windows/host/win_memory.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* transfer_id = "0f8e2a4c-1111-4222-8333-944455556666";
constexpr const char* distribution_id = "5a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
// Also serves as the identifier of a transfer that has no folder, so it must stay different from
// transfer_id.
constexpr const char* container_id = "1a2b3c4d-aaaa-4bbb-8ccc-ddddeeeeffff";

// A request that borrows its texts; never given to http_request_free.
struct Request {
    // The tests fill these members by position, so their order is part of how every Request below
    // is written.
    std::string method, path, query, protocol, offset, body;
    // The two flags tell a missing header from an empty one: when a flag is off, get() passes
    // null.
    bool with_protocol = true;
    bool with_offset = false;
    // The result points into this object, which therefore has to outlive it and stay unchanged
    // while the route runs.
    HttpRequest get() {
        HttpRequest http{};
        http.method = method.data();
        http.path = path.data();
        http.query = query.data();
        http.upload_protocol = with_protocol ? protocol.data() : nullptr;
        http.upload_offset = with_offset ? offset.data() : nullptr;
        http.body.data = reinterpret_cast<uint8_t*>(body.data());
        http.body.length = body.size();
        return http;
    }
};

// Gives the complete upload answer, so that tests compare every byte of it. The size is that of
// the stored file, not the offset the client sent.
std::string upload_head(int status, const char* text, uint64_t size) {
    return "HTTP/1.1 " + std::to_string(status) + " " + text +
           "\r\nContent-Length: 0\r\nUpload-Protocol: quernhaven-resumable-v1\r\nUpload-Offset: " +
           std::to_string(size) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
}

// Cuts at the first blank line only, so a body that contains blank lines itself comes back whole.
// Without a blank line the result is empty.
std::string body_of(const std::string& answer) {
    size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? "" : answer.substr(end + 4);
}

// Encodes a request and takes over the arguments, which are freed here; a caller must not use them
// again. Null sends a request without an argument block.
std::string message(uint16_t operation, const std::string& id, ValueNode* arguments) {
    ApiContainerRequest request;
    request.operation = operation;
    request.container_id = id;
    if (arguments) {
        ByteBuffer bytes;
        EXPECT_TRUE(qrwv_encode(arguments, bytes));
        request.arguments.assign(reinterpret_cast<const char*>(bytes.data), bytes.length);
        bytebuf_free(bytes);
        value_free(arguments);
    }
    ByteBuffer out;
    EXPECT_TRUE(api_container_request_encode(out, request));
    std::string text(reinterpret_cast<const char*>(out.data), out.length);
    bytebuf_free(out);
    return text;
}

// The caller owns the new object; in these tests message() takes it over.
ValueNode* arguments(std::initializer_list<std::pair<const char*, const char*>> members) {
    ValueNode* object = value_new_object();
    for (const auto& m : members)
        value_object_set_text(object, m.first, m.second);
    return object;
}

// Answers that other tests of this binary left for the stand-ins (per program or verb, or a
// relay to the real engine) are cleared, so that every call here gets the plain answer.
void standin_answers_clear() {
    std::vector<std::string> names;
    char* block = GetEnvironmentStringsA();
    // The block is a row of null-terminated entries closed by an empty one, so each step skips the
    // text and its null.
    for (const char* entry = block; entry && *entry; entry += std::strlen(entry) + 1) {
        std::string text(entry);
        if (text.rfind("QH_STANDIN_", 0) == 0 && text.rfind("QH_STANDIN_LOG=", 0) != 0)
            names.push_back(text.substr(0, text.find('=')));
    }
    FreeEnvironmentStringsA(block);
    // The names are copies, so they are still valid after the block has been freed.
    for (const std::string& name : names)
        SetEnvironmentVariableA(name.c_str(), nullptr);
}

class RoutesTest : public RunnerFixture {
  protected:
    void SetUp() override {
        RunnerFixture::SetUp();
        DeleteFileA(log_.c_str()); // a folder of an earlier run may carry its calls
        standin_answers_clear();
        char system[MAX_PATH];
        GetSystemDirectoryA(system, MAX_PATH);
        wsl_ = std::string(system) + "\\wsl.exe";
        // An existing file is overwritten, so a copy left by an earlier run does not get in the
        // way.
        ASSERT_TRUE(CopyFileA(standin_windows_path().c_str(), wsl_.c_str(), FALSE));
        stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        // The context keeps using registry_ through this pointer, so TearDown destroys the context
        // while the member is still alive.
        context_ = ctrhost_create(stop_, memory_registry_call, &registry_);
        ASSERT_NE(context_, nullptr);
        // Reports success without writing anything, which keeps the tests from touching the user's
        // endpoint settings.
        context_->endpoints_writer = [](const char*, const char*) { return true; };
    }
    // The files go first because RemoveDirectoryA removes only an empty folder, and all of it
    // needs the context to find the path. The stop event is set before the context is destroyed
    // and closed after it.
    void TearDown() override {
        // Leave no transfer behind for the next test (or the next run in this prefix).
        DeleteFileA(transfer_file("upload.quernhaven-container").c_str());
        DeleteFileA(transfer_file("container.quernhaven-container").c_str());
        char* folder = context_->host.ctrhost_transfer_folder(context_, transfer_id, 0);
        if (folder) RemoveDirectoryA(folder);
        std::free(folder);
        SetEvent(stop_);
        ctrhost_destroy(context_);
        CloseHandle(stop_);
        // A failing exit code set by one test must not reach the next.
        SetEnvironmentVariableA("QH_STANDIN_EXIT", nullptr);
        // Removes the distribution that a test registered, so that discovery does not find it in
        // the next one.
        RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Lxss");
    }

    std::string route(Request& request) {
        // The peer has no input to offer, since the request is handed over already parsed; it only
        // collects what the route writes.
        MemoryPeer peer({});
        auto stream = memory_stream(peer);
        HttpRequest http = request.get();
        ctrhost_http_route(context_, *stream, http);
        http.body.data = nullptr; // borrowed from the test's request
        return peer.written;
    }

    // The reply of a message 35 through the API pipe's in-process call.
    ApiContainerAnswer call(const std::string& bytes, bool* replied = nullptr) {
        ByteBuffer reply;
        bool ok = ctrhost_pipe_request(context_, reinterpret_cast<const uint8_t*>(bytes.data()),
                                       bytes.size(), reply);
        if (replied) *replied = ok;
        // Stays in its default state when there was no reply, so a test that cares about this has
        // to look at replied first.
        ApiContainerAnswer answer;
        std::string error;
        if (ok) {
            EXPECT_TRUE(api_container_answer_decode(reply.data, reply.length, answer, error));
        }
        bytebuf_free(reply);
        return answer;
    }

    // Adds a workspace as discovery would have left it. The name is freed before it is replaced
    // because the record owns it, and everything happens under the lock that guards the list.
    void add(int kind, const char* id, const char* name, bool running) {
        EnterCriticalSection(&context_->workspace_lock);
        WorkspaceRecord* w = ctrhost_workspace_add(context_, kind, id);
        std::free(w->name);
        w->name = win_xstrdup(name);
        w->present = 1;
        w->running = running;
        w->uid = 1000;
        LeaveCriticalSection(&context_->workspace_lock);
    }

    // Asking for a path also creates the transfer's folder, because of the last argument 1;
    // TearDown passes 0 and accepts that there may be none. The folder text belongs to the caller
    // and is freed here.
    std::string transfer_file(const char* name) {
        char* folder = context_->host.ctrhost_transfer_folder(context_, transfer_id, 1);
        std::string path = std::string(folder) + "\\" + name;
        std::free(folder);
        return path;
    }

    // A missing file gives UINT64_MAX, which no expected size equals. The high half matters for
    // the limit test: 8589934590 bytes are a high part of 1 and a low part of 4294967294.
    uint64_t size_of(const std::string& path) {
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return UINT64_MAX;
        return (uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    }

    MemoryRegistry registry_;
    std::string wsl_;
    HANDLE stop_ = nullptr;
    ContainerHostContext* context_ = nullptr;
};

bool file_write(const std::string& path, const std::string& bytes) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // fclose comes first in the expression so that the file is closed even after a short write.
    // Its result counts as well, because buffered bytes may fail only then.
    return std::fclose(file) == 0 && ok;
}

TEST_F(RoutesTest, ResumableUploadHeads) {
    std::string upload = transfer_file("upload.quernhaven-container");
    ASSERT_TRUE(file_write(upload, std::string(1000, 'a')));
    std::string path = std::string("/api/container-transfers/") + transfer_id;
    // HEAD asks how much has arrived; the answer carries the size of the file on disk.
    Request head{"HEAD", path, "", "quernhaven-resumable-v1"};
    EXPECT_EQ(route(head), upload_head(200, "OK", 1000));

    // One byte behind the stored 1000: the block is refused with 409, the file keeps its size, and
    // the answer names the offset to continue from.
    Request behind{"PATCH", path, "", "quernhaven-resumable-v1", "999", std::string(24, 'b')};
    behind.with_offset = true;
    EXPECT_EQ(route(behind), upload_head(409, "Conflict", 1000));
    EXPECT_EQ(size_of(upload), 1000u);

    // The offset equals the stored size, so the 24 bytes are appended and the new offset is 1000 +
    // 24 = 1024.
    Request patch{"PATCH", path, "", "quernhaven-resumable-v1", "1000", std::string(24, 'b')};
    patch.with_offset = true;
    EXPECT_EQ(route(patch), upload_head(200, "OK", 1024));
    EXPECT_EQ(read_file_text(upload), std::string(1000, 'a') + std::string(24, 'b'));

    // The number itself would be right by now, so it is the sign alone that leads to 400.
    Request signed_offset = patch;
    signed_offset.offset = "+1024";
    EXPECT_EQ(route(signed_offset), upload_head(400, "Upload Error", 1024));

    // Without the protocol header the client is not taken for an uploader and gets an ordinary
    // text error, not an upload head.
    Request plain{"HEAD", path, "", ""};
    plain.with_protocol = false;
    std::string refused = route(plain);
    EXPECT_EQ(refused.rfind("HTTP/1.1 400 ", 0), 0u) << refused;
    EXPECT_NE(refused.find("Content-Type: text/plain"), std::string::npos);
    // A well-formed identifier without a transfer folder. The request must not create one, so the
    // answer is an error in plain words.
    Request other{"PATCH", std::string("/api/container-transfers/") + container_id, "",
                  "quernhaven-resumable-v1", "0"};
    other.with_offset = true;
    EXPECT_EQ(body_of(route(other)), "The container transfer does not exist.");
}

// The file ends two bytes below the 8 GiB limit and the request brings three. The whole block has
// to be refused: writing the two bytes that fit would change the size checked at the end.
TEST_F(RoutesTest, UploadPastTheLimit) {
    std::string upload = transfer_file("upload.quernhaven-container");
    const uint64_t almost = 8589934592ull - 2;
    HANDLE file = CreateFileA(upload.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    LARGE_INTEGER end;
    end.QuadPart = static_cast<LONGLONG>(almost);
    // Moving the end of the file gives it its size without writing 8 GiB of data.
    ASSERT_TRUE(SetFilePointerEx(file, end, nullptr, FILE_BEGIN) && SetEndOfFile(file));
    // Opened without sharing, so it must be closed before the route can open it.
    CloseHandle(file);
    Request patch{"PATCH",
                  std::string("/api/container-transfers/") + transfer_id,
                  "",
                  "quernhaven-resumable-v1",
                  std::to_string(almost),
                  "abc"};
    patch.with_offset = true;
    EXPECT_EQ(route(patch), upload_head(413, "Upload Error", almost));
    EXPECT_EQ(size_of(upload), almost);
}

TEST_F(RoutesTest, DownloadNamesAndArchive) {
    std::string base = std::string("/api/container-downloads/") + transfer_id + "/";
    // The first two names break the rules for download names and end as an unknown path. The third
    // is well formed and gets as far as looking for the archive.
    struct Case {
        std::string path;
        const char* body;
    } refused[] = {
        {base + "two words", "Not found."},
        {base + std::string(241, 'n'), "Not found."},
        {base + "Notes.quernhaven-container", "The prepared container archive does not exist."},
    };
    transfer_file("upload.quernhaven-container"); // the folder exists, the archive does not
    for (Case& c : refused) {
        Request get{"GET", c.path};
        std::string answer = route(get);
        EXPECT_EQ(answer.rfind("HTTP/1.1 404 ", 0), 0u) << c.path;
        EXPECT_EQ(body_of(answer), c.body) << c.path;
    }
    std::string archive(200000, '\0');
    // Because 7 is odd, the pattern runs through all 256 byte values, including nulls and line
    // ends. A text conversion or an early stop at a null would show in the comparison.
    for (size_t i = 0; i < archive.size(); i++)
        archive[i] = static_cast<char>(i * 7);
    ASSERT_TRUE(file_write(transfer_file("container.quernhaven-container"), archive));
    Request get{"GET", base + "Notes.quernhaven-container"};
    std::string answer = route(get);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u);
    // The name in the path serves only as the name offered to the client. The bytes come from the
    // fixed file container.quernhaven-container in the transfer's folder.
    EXPECT_NE(answer.find("Content-Disposition: attachment; filename=\"Notes.quernhaven-"
                          "container\"\r\n"),
              std::string::npos);
    EXPECT_EQ(body_of(answer), archive);
    // HEAD announces the full length of 200000 but sends no body.
    Request head{"HEAD", base + "Notes.quernhaven-container"};
    answer = route(head);
    EXPECT_NE(answer.find("Content-Length: 200000\r\n"), std::string::npos);
    EXPECT_EQ(body_of(answer), "");
    Request post{"POST", base + "Notes.quernhaven-container"};
    EXPECT_EQ(route(post).rfind("HTTP/1.1 405 ", 0), 0u);
}

// Sends the three kinds of message that "/api/containers" accepts, one after the other: saving a
// record, listing the records and a transfer. The route tells them apart by the body, as the path
// is the same for all.
TEST_F(RoutesTest, SnapshotRecordAndTransferBodies) {
    Request snapshot{"GET", "/api/container-snapshot"};
    std::string answer = route(snapshot);
    ASSERT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u);
    std::string document = body_of(answer);
    ValuePtr decoded(
        qrwv_decode(reinterpret_cast<const uint8_t*>(document.data()), document.size()));
    ASSERT_TRUE(decoded);
    ValueText platform(value_object_get_string(decoded.get(), "hostPlatform"));
    EXPECT_STREQ(platform.get(), "windows");

    ApiContainerRegistration registration;
    registration.container_id = container_id;
    registration.display_name = "Notes";
    registration.provider_id = "docker";
    registration.field_mask = 0xFFFFFFFF;
    ByteBuffer bytes;
    ASSERT_TRUE(api_container_registration_encode(bytes, registration));
    // The request holds its own copy of the encoded bytes, so the buffer can be used again for the
    // list message.
    Request save{"POST", "/api/containers",
                 "",     "",
                 "",     std::string(reinterpret_cast<const char*>(bytes.data), bytes.length)};
    EXPECT_EQ(route(save).rfind("HTTP/1.1 200 ", 0), 0u);
    ASSERT_TRUE(api_container_list_encode(bytes, ApiFilterRequest{}));
    Request list{"POST", "/api/containers",
                 "",     "",
                 "",     std::string(reinterpret_cast<const char*>(bytes.data), bytes.length)};
    std::string listed = body_of(route(list));
    ApiContainerListAnswer records;
    std::string error;
    ASSERT_TRUE(api_container_list_answer_decode(reinterpret_cast<const uint8_t*>(listed.data()),
                                                 listed.size(), records, error))
        << error;
    // The one record is the one just saved, so the save has reached the registry and the list
    // reads from it.
    ASSERT_EQ(records.records.size(), 1u);
    bytebuf_free(bytes);

    // A transfer message is recognised by its first four letters. The check looks only at the type
    // of the answer, which shows that the transfer code replied and not the record code.
    Request transfer{"POST", "/api/containers", "", "", "", "QHCT" + std::string(44, '\0')};
    answer = route(transfer);
    EXPECT_NE(answer.find("Content-Type: application/vnd.quernhaven.container-transfer\r\n"),
              std::string::npos)
        << answer;
    Request empty{"POST", "/api/containers", "", "", "", "x"};
    EXPECT_EQ(body_of(route(empty)), "Send a container message.");
    // The body is a valid list message this time, so the refusal is due to the method.
    Request get{"GET", "/api/containers", "", "", "", message(0, "", nullptr)};
    EXPECT_EQ(body_of(route(get)), "Send a container message.");
}

TEST_F(RoutesTest, PipeRequestTakesOnlyContainerReplies) {
    // Starts as true so that the check proves call() has changed it.
    bool replied = true;
    call("x", &replied); // the route's 400 text is no reply
    EXPECT_FALSE(replied);
    ByteBuffer reply;
    std::string list = message(0, "", nullptr);
    // A missing context gives false, like a body that is no container message; the caller needs no
    // check of its own.
    EXPECT_FALSE(ctrhost_pipe_request(nullptr, reinterpret_cast<const uint8_t*>(list.data()),
                                      list.size(), reply));
    ApiContainerAnswer answer = call(list, &replied);
    ASSERT_TRUE(replied);
    EXPECT_EQ(answer.status, 0u);
    EXPECT_FALSE(answer.snapshot.empty()); // every list reply carries one
}

TEST_F(RoutesTest, ParsingFailures) {
    // Cuts the message to 23 bytes, one less than its fixed part of 24.
    std::string short_message = message(0, "", nullptr).substr(0, 23);
    std::string bad_code = message(0, "", nullptr);
    // This byte holds the operation code, and 31 is a code the host does not know.
    bad_code[2] = 31;
    std::string bad_arguments = message(0, "", nullptr);
    bad_arguments += "QRWV";
    // Points the argument reference at the four letters just appended: offset 24, the end of the
    // fixed part, and length 4. They are the start of an encoded value and nothing more, so the
    // message is sound but its arguments cannot be decoded.
    bytebuf_store_u32(reinterpret_cast<uint8_t*>(&bad_arguments[16]), 24);
    bytebuf_store_u32(reinterpret_cast<uint8_t*>(&bad_arguments[20]), 4);
    struct Case {
        std::string bytes;
        const char* message;
    } cases[] = {
        {short_message, "The container request is invalid."},
        {bad_code, "This container operation is not supported on this server."},
        {bad_arguments, "The container request arguments are invalid."},
        {message(10, "5a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d5", nullptr),
         "The container identifier is invalid."},
    };
    for (const Case& c : cases) {
        // Unlike a body that is no container message, these failures do count as replies: status
        // 1, a text and no snapshot.
        bool replied = false;
        ApiContainerAnswer answer = call(c.bytes, &replied);
        ASSERT_TRUE(replied) << c.message;
        EXPECT_EQ(answer.status, 1u) << c.message;
        EXPECT_EQ(answer.message, c.message);
        EXPECT_TRUE(answer.snapshot.empty());
    }
}

TEST_F(RoutesTest, DistributionStartStopByAnyIdentifierForm) {
    // Discovery finds the distribution in the user's WSL key, as it would on Windows; every
    // successful operation wakes it again.
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER,
                              "Software\\Microsoft\\Windows\\CurrentVersion\\Lxss\\"
                              "{5A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D}",
                              0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const wchar_t name[] = L"Debian";
    // The size of the array includes the closing null, which a REG_SZ value should contain.
    RegSetValueExW(key, L"DistributionName", 0, REG_SZ, reinterpret_cast<const BYTE*>(name),
                   sizeof name);
    const DWORD uid = 1000; // a distribution without a default user is not listed
    RegSetValueExW(key, L"DefaultUid", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&uid), 4);
    RegCloseKey(key);
    // Run by hand so that the distribution is known before the first request.
    ctrhost_discovery_pass(context_);
    // Braces and upper-case digits find the distribution whose GUID has them.
    ApiContainerAnswer answer = call(message(9, "{5A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D}", nullptr));
    EXPECT_EQ(answer.status, 0u) << answer.message;
    EXPECT_FALSE(answer.snapshot.empty());
    auto count = [this](const char* text) {
        int n = 0;
        for (const std::string& line : calls())
            n += line.find(text) != std::string::npos;
        return n;
    };
    // One start runs two commands: the keep-alive that holds the distribution open and a short
    // command that wakes it.
    EXPECT_EQ(count("--distribution Debian --exec /bin/cat"), 1);
    EXPECT_EQ(count("--distribution Debian --exec /bin/true"), 1);
    // The stand-in's keep-alive has ended by now: the next start replaces it.
    Sleep(200);
    EXPECT_EQ(call(message(9, distribution_id, nullptr)).status, 0u);
    // The log is not cleared between the calls, so the second start raises each count from 1 to 2.
    EXPECT_EQ(count("/bin/cat"), 2);
    EXPECT_EQ(count("/bin/true"), 2);

    answer = call(message(10, distribution_id, nullptr));
    EXPECT_EQ(answer.status, 0u);
    EXPECT_NE(last_call().find("--terminate Debian"), std::string::npos);
    SetEnvironmentVariableA("QH_STANDIN_EXIT", "1");
    EXPECT_EQ(call(message(10, distribution_id, nullptr)).message,
              "WSL could not change the distribution state.");
    // The code is known to the host but does not apply to a distribution, so the text differs from
    // the one for an unknown code, which speaks of "this server".
    EXPECT_EQ(call(message(8, distribution_id, arguments({{"name", "x"}}))).message,
              "This container operation is not supported.");
    // An ill-formed service id fails before anything runs.
    EXPECT_EQ(call(message(22, distribution_id, arguments({{"serviceID", "-x"}}))).message,
              "The Linux app could not complete this operation.");
    // A well-formed id whose app the app manager does not list (here: no app manager answers).
    SetEnvironmentVariableA("QH_STANDIN_EXIT", nullptr);
    EXPECT_EQ(
        call(message(22, distribution_id,
                     arguments({{"serviceID", "org.example.Notes"}, {"serviceScope", "system"}})))
            .message,
        "The Linux app could not complete this operation.");
    // Covers the whole test: neither the ill-formed service nor the unlisted one got as far as a
    // systemctl command.
    EXPECT_EQ(count("systemctl"), 0);
}

TEST_F(RoutesTest, StorageOperations) {
    const char* storage_failed = "Storage inventory changed or cleanup failed. Refresh storage "
                                 "and check the runtime log before retrying.";
    // The build cache can be cleaned for docker only. Other providers get the general storage
    // error, and so does the next request with another operation.
    EXPECT_EQ(call(message(4, "", arguments({{"runtimeProviderID", "wsl.container"}}))).message,
              storage_failed);
    EXPECT_EQ(call(message(2, "", arguments({{"runtimeProviderID", "podman"}}))).message,
              storage_failed);
    ApiContainerAnswer answer = call(message(4, "", arguments({{"runtimeProviderID", "docker"}})));
    EXPECT_EQ(answer.status, 0u) << answer.message;
    bool pruned = false;
    // Looks through all logged calls, as other docker commands may run before or after the prune.
    // The filter of 168h spares what was used within seven days.
    for (const std::string& line : calls())
        pruned = pruned || line.find("builder prune --force --filter until=168h --keep-storage "
                                     "10GB") != std::string::npos;
    EXPECT_TRUE(pruned);

    ValueNode* one = arguments({{"runtimeProviderID", "docker"}});
    ValueNode* images = value_new_array();
    // 27 is the length of the text, which is passed without relying on its null.
    value_array_push(images, value_new_data(ValueKind::String, "quernhaven/managed-x:latest", 27));
    value_object_set(one, "images", images);
    EXPECT_EQ(call(message(3, "", one)).message, storage_failed);
    // The refusal alone would not prove that nothing was deleted, so the log is searched for a
    // removal too.
    for (const std::string& line : calls())
        EXPECT_EQ(line.find("image rm"), std::string::npos) << line;

    // An empty list is a valid request that removes nothing, which makes it a simple way to check
    // the shape of a successful result.
    ValueNode* none = arguments({{"runtimeProviderID", "docker"}});
    value_object_set(none, "images", value_new_array());
    answer = call(message(3, "", none));
    ASSERT_EQ(answer.status, 0u) << answer.message;
    ValuePtr result(
        qrwv_decode(reinterpret_cast<const uint8_t*>(answer.result.data()), answer.result.size()));
    // An undecodable result ends as a null here and fails the assertion below instead of crashing
    // the test.
    const ValueNode* storage = result ? value_object_get(result.get(), "storage") : nullptr;
    ASSERT_TRUE(storage);
    for (const char* key : {"images", "deleted", "failures"}) {
        const ValueNode* member = value_object_get(storage, key);
        EXPECT_TRUE(member && member->kind == ValueKind::Array) << key;
    }
    const ValueNode* cleanup = value_object_get(storage, "supportsBuildCacheCleanup");
    EXPECT_TRUE(cleanup && cleanup->kind == ValueKind::Bool && cleanup->flag);
}

TEST_F(RoutesTest, ConfigurationOnlyList) {
    // Makes a new object for each call, because message() frees the one it gets.
    auto configuration_only = [] {
        ValueNode* object = value_new_object();
        value_object_set_bool(object, "configurationOnly", true);
        return object;
    };
    EXPECT_EQ(call(message(0, "", configuration_only())).message,
              "The container identifier is invalid.");
    ApiContainerRegistration outside;
    outside.container_id = container_id;
    outside.display_name = "Attached";
    outside.provider_id = "docker";
    outside.field_mask = 0xFFFFFFFF;
    // Put straight into the registry, without going through the save route, as a record the host
    // did not create itself would be.
    memory_registry_store(registry_, outside);
    ApiContainerAnswer answer = call(message(0, container_id, configuration_only()));
    EXPECT_EQ(answer.message, "This container is managed outside Quern Haven. Its Dockerfile and "
                              "runtime cannot be changed here.");
    // A plain list reply always has a snapshot; this refusal of the same operation must not.
    EXPECT_TRUE(answer.snapshot.empty());
}

TEST_F(RoutesTest, PublishSocketGivesTheForwardedPipe) {
    ApiContainerRegistration record;
    record.container_id = container_id;
    record.display_name = "Notes";
    record.provider_id = "docker";
    record.field_mask = 0xFFFFFFFF;
    memory_registry_store(registry_, record);
    // Sends operation 24 for the one container of this test; only the socket path changes between
    // the calls.
    auto publish = [this](const char* path) {
        return call(message(24, container_id, arguments({{"socketPath", path}})));
    };
    // Not running: nothing to forward to.
    add(WORKSPACE_DOCKER, container_id, "Notes", false);
    EXPECT_EQ(publish("/run/user/0/notes.sock").message,
              "The container socket relay did not start.");
    // The container is switched to running under the lock, the way discovery would do it, so the
    // next answers depend on the path alone.
    EnterCriticalSection(&context_->workspace_lock);
    for (WorkspaceRecord* w = context_->workspaces; w; w = w->next)
        if (w->kind == WORKSPACE_DOCKER) w->running = 1;
    LeaveCriticalSection(&context_->workspace_lock);
    // The container runs now, so this refusal is about the path: a socket in /tmp is not accepted,
    // while one in /run/user/0 is.
    EXPECT_EQ(publish("/tmp/notes.sock").message, "The container returned an invalid socket path.");

    ApiContainerAnswer answer = publish("/run/user/0/notes.sock");
    ASSERT_EQ(answer.status, 0u) << answer.message;
    EXPECT_TRUE(answer.snapshot.empty());
    ValuePtr result(
        qrwv_decode(reinterpret_cast<const uint8_t*>(answer.result.data()), answer.result.size()));
    ValueText pipe(result ? value_object_get_string(result.get(), "publishedSocketPath") : nullptr);
    ASSERT_TRUE(pipe);
    // Only the start of the pipe name is fixed; the rest may differ from run to run.
    EXPECT_EQ(std::string(pipe.get()).rfind("\\\\.\\pipe\\docker.", 0), 0u) << pipe.get();
    // The pipe is there for clients.
    HANDLE client = CreateFileA(pipe.get(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                0, nullptr);
    EXPECT_NE(client, INVALID_HANDLE_VALUE);
    if (client != INVALID_HANDLE_VALUE) CloseHandle(client);
}

TEST_F(RoutesTest, RelayRefusals) {
    // Both workspaces are marked as running, so no refusal below can be explained by a stopped
    // one.
    add(WORKSPACE_DOCKER, container_id, "Debian", true);
    add(WORKSPACE_WSL_DISTRIBUTION, distribution_id, "Ubuntu", true);
    struct Case {
        const char* method;
        std::string path, query;
        int status;
        const char* body;
    } cases[] = {
        {"POST", std::string("/api/wsl/") + distribution_id + "/backends", "", 405,
         "Unsupported method."},
        {"GET", std::string("/api/wsl/") + distribution_id + "/other", "", 404,
         "Unknown Linux API."},
        // A container is never relayed to, even with a distribution's name.
        {"GET", std::string("/api/wsl/") + container_id + "/backends", "", 409,
         "The Linux distribution is no longer registered."},
        {"GET", std::string("/api/wsl/") + distribution_id + "/file-picker", "path=\x01", 400,
         "Invalid HTTP request or body size."},
    };
    // The checks differ in status and in text, which shows at what stage each request was stopped:
    // the method, the part of the path, the kind of workspace or the query.
    for (Case& c : cases) {
        Request request{c.method, c.path, c.query};
        std::string answer = route(request);
        EXPECT_EQ(answer.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << c.path;
        EXPECT_EQ(body_of(answer), c.body);
    }
    EXPECT_TRUE(calls().empty()); // nothing was started or relayed
}

TEST_F(RoutesTest, NoContextAnswersUnavailable) {
    Request request{"GET", "/api/container-snapshot"};
    MemoryPeer peer({});
    auto stream = memory_stream(peer);
    HttpRequest http = request.get();
    // Called directly because route() always passes the fixture's context. Without one the client
    // must still get a complete answer and not a closed connection.
    ctrhost_http_route(nullptr, *stream, http);
    http.body.data = nullptr;
    EXPECT_EQ(body_of(peer.written), "WSL discovery is unavailable.");
}

} // namespace
