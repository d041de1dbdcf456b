// The host keeps the decoded registry between requests; every answer must still be the file's
// answer now: after another process's commit, after a change in place that keeps the size and
// the write time, and after this process's own commits.
#include "windows/host/registry_request.h"

#include "common/api_messages.h"
#include "tests/common/temp_folder.h"

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <windows.h>

namespace {

using Bytes = std::vector<uint8_t>;

// Status and output of one request through the exported function; status 99 when no answer.
struct Result {
    uint32_t status = 99;
    std::string output;
};

Result ask(const std::string& path, const ByteBuffer& message) {
    uint8_t* bytes = nullptr;
    size_t length = 0;
    Result r;
    if (QuernHavenRegistryRequest(path.c_str(), message.data, message.length, &bytes, &length) != 1)
        return r;
    ApiCommandAnswer answer;
    std::string error;
    if (api_command_answer_decode(bytes, length, answer, error)) {
        r.status = answer.status;
        r.output = answer.output;
    }
    QuernHavenRegistryFree(bytes);
    return r;
}

Result resource(const std::string& path, bool set, const std::string& key,
                const std::string& data = "") {
    ByteBuffer message;
    (set ? api_resource_set_encode : api_resource_get_encode)(message, {key, data});
    Result r = ask(path, message);
    bytebuf_free(message);
    return r;
}

// The display names of the registered containers; "no answer" when the list failed.
std::vector<std::string> container_names(const std::string& path) {
    ByteBuffer message;
    api_container_list_encode(message, {""});
    uint8_t* bytes = nullptr;
    size_t length = 0;
    std::vector<std::string> names{"no answer"};
    if (QuernHavenRegistryRequest(path.c_str(), message.data, message.length, &bytes, &length) ==
        1) {
        ApiContainerListAnswer answer;
        std::string error;
        if (api_container_list_answer_decode(bytes, length, answer, error) && answer.status == 0) {
            names.clear();
            for (const ApiContainerRecord& record : answer.records)
                names.push_back(record.display_name);
        }
        QuernHavenRegistryFree(bytes);
    }
    bytebuf_free(message);
    return names;
}

// Runs the request sequence tool on the registry as a process of its own; its exit status.
DWORD run_sequence(const std::string& registry) {
    std::string line =
        std::string("\"") + QH_REGISTRY_SEQUENCE_EXE + "\" apply \"" + registry + "\"";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process))
        return 1000;
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 1001;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return code;
}

// Lets the file's times fall far enough behind that the next read trusts its identity alone.
void let_settle() {
    Sleep(150);
}

} // namespace

TEST(RegistryRequestKept, AnotherProcessCommitIsSeenOnTheNextRequest) {
    for (bool settle : {false, true}) {
        SCOPED_TRACE(settle ? "settled state" : "fresh state");
        TempFolder dir;
        std::string path = dir.file("registry.qrwa");
        ASSERT_EQ(resource(path, true, "org.ex.mine", "1").status, 0u);
        if (settle) let_settle();
        EXPECT_EQ(resource(path, false, "org.ex.a.state").status, 1u);
        EXPECT_EQ(resource(path, false, "org.ex.mine").output, "1");
        EXPECT_EQ(container_names(path), std::vector<std::string>{});
        ASSERT_EQ(run_sequence(path), 0u);
        EXPECT_EQ(container_names(path), std::vector<std::string>{"Box"});
        Result theirs = resource(path, false, "org.ex.a.state");
        EXPECT_EQ(theirs.status, 0u);
        EXPECT_EQ(theirs.output, std::string("\0\x01value", 7));
        EXPECT_EQ(resource(path, false, "org.ex.mine").output, "1");
        EXPECT_EQ(resource(path, false, "org.ex.a.gone").status, 1u);
    }
}

// A writer that patches the file in place and puts the write time back leaves the index, the
// size and the write time as they were.
TEST(RegistryRequestKept, ChangeInPlaceWithTheSameSizeAndWriteTimeIsSeen) {
    TempFolder dir;
    std::string path = dir.file("registry.qrwa");
    ASSERT_EQ(resource(path, true, "org.ex.value", "value-AAAA").status, 0u);
    let_settle();
    ASSERT_EQ(resource(path, false, "org.ex.value").output, "value-AAAA");
    ASSERT_EQ(resource(path, false, "org.ex.value").output, "value-AAAA");

    std::string image;
    {
        std::ifstream in(path, std::ios::binary);
        image.assign(std::istreambuf_iterator<char>(in), {});
    }
    size_t at = image.find("value-AAAA");
    ASSERT_NE(at, std::string::npos);
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    FILETIME written{};
    ASSERT_TRUE(GetFileTime(file, nullptr, nullptr, &written));
    LARGE_INTEGER offset{};
    offset.QuadPart = LONGLONG(at + 6);
    DWORD done = 0;
    EXPECT_TRUE(SetFilePointerEx(file, offset, nullptr, FILE_BEGIN));
    EXPECT_TRUE(WriteFile(file, "BBBB", 4, &done, nullptr));
    EXPECT_TRUE(SetFileTime(file, nullptr, nullptr, &written));
    CloseHandle(file);

    EXPECT_EQ(resource(path, false, "org.ex.value").output, "value-BBBB");
}

TEST(RegistryRequestKept, OwnCommitsAreSeenAtOnce) {
    TempFolder dir;
    std::string path = dir.file("registry.qrwa");
    for (int i = 0; i < 20; i++) {
        std::string value = "v" + std::to_string(i);
        ASSERT_EQ(resource(path, true, "org.ex.counter", value).status, 0u);
        ASSERT_EQ(resource(path, false, "org.ex.counter").output, value);
    }
}
