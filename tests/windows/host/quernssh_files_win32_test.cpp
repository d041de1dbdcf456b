// The QuernSSH files on disk, in the test prefix's own local application data folder.
#include "tests/common/temp_folder.h"
#include "windows/host/quernssh_files_win32.h"
#include "windows/host/unique_handle_win32.h"
#include "windows/host/win_util_win32.h"

#include "common/registry_frontend.h"
#include "common/registry_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <windows.h>

namespace fs = std::filesystem;

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

std::wstring wide(const std::string& text) {
    wchar_t* w = win_utf8_to_wide(text.c_str());
    std::wstring out = w ? w : L"";
    std::free(w);
    return out;
}

struct QuernsshFilesWin32 : ::testing::Test {
    std::string base = sshpub_base_folder(false);
    std::string quernssh = base + "/QuernSSH";
    std::string allow = quernssh + "/http-pipe.allow";
    std::string activations = base + "/org.quernssh/activations.tsv";
    void SetUp() override {
        ASSERT_FALSE(base.empty());
        if (std::getenv("QH_ALLOWLIST_WORKER")) return; // the parent's files are shared
        std::error_code ignored;
        fs::remove_all(quernssh, ignored);
        fs::remove_all(base + "/org.quernssh", ignored);
    }
};

const std::string pipe_a = "\\\\.\\pipe\\my-app";

} // namespace

TEST_F(QuernsshFilesWin32, AllowlistHomepageAndActivations) {
    // A missing allowlist is nothing to remove, and no file appears.
    EXPECT_TRUE(sshpub_pipe_allowlist_remove(pipe_a));
    EXPECT_FALSE(fs::exists(allow));
    EXPECT_FALSE(fs::exists(allow + ".lock"));

    write_file(allow, "\\\\.\\pipe\\hand\r\n\\\\.\\PIPE\\MY-APP");
    ASSERT_TRUE(sshpub_pipe_allowlist_add({pipe_a, "\\\\.\\pipe\\b"}));
    EXPECT_EQ(read_file(allow), "\\\\.\\pipe\\hand\r\n\\\\.\\PIPE\\MY-APP\n\\\\.\\pipe\\b\n");
    EXPECT_TRUE(sshpub_pipe_allowlist_contains(pipe_a));
    write_file(allow, pipe_a + "\r\nkeep\r\n" + pipe_a + "\n");
    ASSERT_TRUE(sshpub_pipe_allowlist_remove(pipe_a));
    EXPECT_EQ(read_file(allow), "keep\r\n");
    EXPECT_FALSE(sshpub_pipe_allowlist_contains(pipe_a));

    std::string home_pipe = "\\\\.\\pipe\\org.quernhaven.quernhaven.s-1-5-21-0-0-0-1000";
    std::string homepage = quernssh + "/homepage";
    ASSERT_TRUE(sshpub_homepage_set(home_pipe));
    EXPECT_EQ(read_file(homepage),
              "http+pipe://%5C%5C.%5Cpipe%5Corg.quernhaven.quernhaven.s-1-5-21-0-0-0-1000/\n");
    ASSERT_TRUE(sshpub_homepage_clear(home_pipe));
    EXPECT_FALSE(fs::exists(homepage));
    write_file(homepage, "http+pipe://%5C%5C.%5Cpipe%5Cother/\n");
    EXPECT_TRUE(sshpub_homepage_set(home_pipe));
    EXPECT_TRUE(sshpub_homepage_clear(home_pipe));
    EXPECT_EQ(read_file(homepage), "http+pipe://%5C%5C.%5Cpipe%5Cother/\n");

    std::string task = "\\QuernHaven-App", other = "\\\\.\\pipe\\other\t\\Other\n";
    write_file(activations, other + pipe_a + "\t\\Old\n");
    ASSERT_TRUE(sshpub_activation_set(pipe_a, &task));
    EXPECT_EQ(read_file(activations), other + pipe_a + "\t" + task + "\n");
    ASSERT_TRUE(sshpub_activation_set("\\\\.\\pipe\\none", nullptr));
    EXPECT_EQ(read_file(activations), other + pipe_a + "\t" + task + "\n");
    write_file(activations, pipe_a + "\t\\A\n" + pipe_a + "\t\\B\n");
    EXPECT_FALSE(sshpub_activation_set(pipe_a, &task));
    EXPECT_FALSE(sshpub_activation_set(pipe_a, nullptr));
}

TEST_F(QuernsshFilesWin32, ActivationWaitsForTheLockAboutFiveSeconds) {
    ASSERT_TRUE(sshpub_activation_set(pipe_a, nullptr)); // makes the folder
    UniqueHandle held(CreateFileW(wide(base + "/org.quernssh/activations.lock").c_str(),
                                  GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(held);
    std::string task = "\\T";
    ULONGLONG start = GetTickCount64();
    EXPECT_FALSE(sshpub_activation_set(pipe_a, &task));
    ULONGLONG waited = GetTickCount64() - start;
    EXPECT_GE(waited, 4900u);
    EXPECT_LT(waited, 6000u);
    // Let go within the budget: the set goes through.
    std::thread release([&] {
        Sleep(300);
        held.reset();
    });
    EXPECT_TRUE(sshpub_activation_set(pipe_a, &task));
    release.join();
}

TEST_F(QuernsshFilesWin32, EndpointNamesFile) {
    std::string file = quernssh + "/endpoints.d/quernhaven";
    EXPECT_FALSE(sshpub_endpoints_file_write("quernhaven", std::string(65537, 'x')));
    EXPECT_FALSE(fs::exists(file));
    std::string text = "quernssh-endpoints-v2\npipe " + pipe_a + "\n\nApp\n";
    ASSERT_TRUE(sshpub_endpoints_file_write("quernhaven", text));
    EXPECT_EQ(read_file(file), text);
    auto before = fs::last_write_time(file);
    Sleep(50);
    ASSERT_TRUE(sshpub_endpoints_file_write("quernhaven", text));
    EXPECT_EQ(fs::last_write_time(file), before); // the same bytes are not written again
}

TEST_F(QuernsshFilesWin32, SystemVariantOfTheFolders) {
    if (!sshpub_running_as_system())
        GTEST_SKIP() << "the common application data folder is used only by a host running as "
                        "SYSTEM";
    EXPECT_NE(sshpub_base_folder(true), sshpub_base_folder(false));
}

// A second process adds its own pipes at the same time; neither loses the other's lines.
TEST_F(QuernsshFilesWin32, TwoProcessesAddingKeepEveryLine) {
    if (const char* worker = std::getenv("QH_ALLOWLIST_WORKER")) {
        for (int i = 0; i < 200; ++i)
            ASSERT_TRUE(sshpub_pipe_allowlist_add(
                {std::string("\\\\.\\pipe\\") + worker + std::to_string(i)}));
        return;
    }
    wchar_t self[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
    SetEnvironmentVariableW(L"QH_ALLOWLIST_WORKER", L"b");
    std::wstring command = L"\"" + std::wstring(self) +
                           L"\" --gtest_filter=QuernsshFilesWin32.TwoProcessesAddingKeepEveryLine";
    STARTUPINFOW startup{sizeof startup};
    PROCESS_INFORMATION child{};
    ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, &startup, &child));
    SetEnvironmentVariableW(L"QH_ALLOWLIST_WORKER", nullptr);
    CloseHandle(child.hThread);
    for (int i = 0; i < 200; ++i)
        ASSERT_TRUE(sshpub_pipe_allowlist_add({"\\\\.\\pipe\\a" + std::to_string(i)}))
            << GetLastError();
    ASSERT_EQ(WaitForSingleObject(child.hProcess, 120000), WAIT_OBJECT_0);
    DWORD status = 99;
    GetExitCodeProcess(child.hProcess, &status);
    CloseHandle(child.hProcess);
    EXPECT_EQ(status, 0u);
    std::string text = read_file(allow);
    for (const char* who : {"a", "b"})
        for (int i = 0; i < 200; ++i)
            EXPECT_TRUE(sshpub_allowlist_text_contains(text, std::string("\\\\.\\pipe\\") + who +
                                                                 std::to_string(i)))
                << who << i;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 400);
}

TEST_F(QuernsshFilesWin32, ReleaseSyncAndPublish) {
    TempFolder state_folder;
    HostState state;
    host_state_init(state);
    state.state_folder = _strdup(state_folder.path.generic_string().c_str());
    state.registry_path = _strdup(state_folder.file("registry.qrwa").c_str());
    RegistryModel model;
    std::string error;
    ASSERT_TRUE(registry_load(model, state.registry_path, true, error)) << error;
    ASSERT_TRUE(registry_backend_upsert(model, "org.ex.a", "A", "", "", false));
    ASSERT_TRUE(registry_frontend_upsert(model, "a:main", "org.ex.a", "App", 3, 1, 0, "", 0, "/",
                                         pipe_a.c_str(), "", false));
    ASSERT_TRUE(registry_frontend_upsert(model, "a:long", "org.ex.a", std::string(300, 'n').c_str(),
                                         3, 1, 0, "", 0, "/", "\\\\.\\pipe\\long", "", false));
    ASSERT_TRUE(host_registry_release(state, model, true));
    EXPECT_EQ(read_file(quernssh + "/endpoints.d/quernhaven"),
              "quernssh-endpoints-v2\npipe " + pipe_a + "\n\nApp\n");
    EXPECT_NE(read_file(state_folder.file("daemon.log")).find("a:long"), std::string::npos);

    ASSERT_TRUE(sshpub_pipe_allowlist_sync(state));
    EXPECT_EQ(read_file(allow), pipe_a + "\n\\\\.\\pipe\\long\n");
    host_state_free(state);
}
