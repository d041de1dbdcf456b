// The texts of the QuernSSH files and the allowlist sync's registry logic, on in-memory files.
#include "windows/host/quernssh_files.h"

#include "common/allowlist_entry.h"
#include "common/registry_frontend.h"

#include <gtest/gtest.h>

namespace {

const std::string pipe_a = "\\\\.\\pipe\\my-app";

TEST(QuernsshFiles, AllowlistTexts) {
    struct Case {
        const char* what;
        std::string before;
        bool add; // else remove
        std::string after;
    } cases[] = {
        {"listed in another case", "\\\\.\\PIPE\\My-App\n", true, "\\\\.\\PIPE\\My-App\n"},
        {"last line without a line feed", "\\\\.\\pipe\\x", true,
         "\\\\.\\pipe\\x\n" + pipe_a + "\n"},
        {"empty file", "", true, pipe_a + "\n"},
        {"listed twice, CRLF kept", "a\r\n" + pipe_a + "\r\nb\r\n" + pipe_a + "\n", false,
         "a\r\nb\r\n"},
        {"last line removed without a line feed", "a\n" + pipe_a, false, "a\n"},
        {"a longer name is another pipe", pipe_a + "2\n", false, pipe_a + "2\n"},
    };
    for (const Case& c : cases) {
        std::string got = c.add ? sshpub_allowlist_text_add(c.before, {pipe_a})
                                : sshpub_allowlist_text_remove(c.before, pipe_a);
        EXPECT_EQ(got, c.after) << c.what;
        EXPECT_EQ(sshpub_allowlist_text_contains(got, pipe_a), c.add) << c.what;
    }
    // Two new pipes, one of them twice in the request: each appears once.
    EXPECT_EQ(sshpub_allowlist_text_add("", {pipe_a, "\\\\.\\pipe\\b", pipe_a}),
              pipe_a + "\n\\\\.\\pipe\\b\n");
}

TEST(QuernsshFiles, HomepageUrl) {
    EXPECT_EQ(sshpub_homepage_url("\\\\.\\pipe\\org.quernhaven.quernhaven.s-1-5-21-0-0-0-1000"),
              "http+pipe://%5C%5C.%5Cpipe%5Corg.quernhaven.quernhaven.s-1-5-21-0-0-0-1000/");
    EXPECT_EQ(sshpub_homepage_url("a~b c\xC3\xA9"), "http+pipe://a~b%20c%C3%A9/");
}

TEST(QuernsshFiles, ActivationTexts) {
    std::string task = "\\QuernHaven-App";
    std::string other = "\\\\.\\pipe\\other\t\\Other\n";
    struct Case {
        const char* what;
        std::string before;
        bool set;
        bool ok;
        std::string after;
    } cases[] = {
        {"replaced", other + "\\\\.\\PIPE\\my-app\t\\Old\n", true, true,
         other + pipe_a + "\t" + task + "\n"},
        {"missing one removed", other, false, true, other},
        {"empty lines dropped", "\n\r\n" + other + "\n", false, true, other},
        {"two lines for the pipe", pipe_a + "\t\\A\n" + pipe_a + "\t\\B\n", true, false, ""},
        {"two lines block a removal too", pipe_a + "\t\\A\n" + pipe_a + "\t\\B\n", false, false,
         ""},
        {"a line without a tab", "junk\n", true, false, ""},
        {"a CRLF line", "\\\\.\\pipe\\o\t\\O\r\n", false, false, ""},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(sshpub_activation_text_set(c.before, pipe_a, c.set ? &task : nullptr, out), c.ok)
            << c.what;
        if (c.ok) {
            EXPECT_EQ(out, c.after) << c.what;
        }
    }
    std::string out, bad_task = "NoSlash";
    EXPECT_FALSE(sshpub_activation_text_set("", pipe_a, &bad_task, out));
    EXPECT_FALSE(sshpub_activation_text_set("", "\\\\.\\pipe\\", nullptr, out));
}

RegistryModel
model_with(const std::vector<std::tuple<std::string, std::string, std::string>>& rows) {
    RegistryModel model;
    EXPECT_TRUE(registry_backend_upsert(model, "org.ex.a", "A", "", "", false));
    for (const auto& [id, pipe, name] : rows) {
        EXPECT_TRUE(
            registry_frontend_upsert(model, id.c_str(), "org.ex.a", name.c_str(),
                                     pipe.empty() ? 1 : 3, 1, 0, pipe.empty() ? "localhost" : "",
                                     pipe.empty() ? 8080 : 0, "/", pipe.c_str(), "", false));
    }
    return model;
}

TEST(QuernsshFiles, EndpointNamesLeaveOutOnlyTheBrokenFrontend) {
    RegistryModel model = model_with({{"a:main", pipe_a, "App"},
                                      {"a:long", "\\\\.\\pipe\\long", std::string(300, 'n')},
                                      {"a:lf", "\\\\.\\pipe\\lf", "two\nlines"},
                                      {"a:tcp", "", "Web"}});
    std::string text;
    std::vector<std::string> left_out;
    sshpub_host_endpoint_names(model, true, nullptr, nullptr, text, left_out);
    EXPECT_EQ(text, "quernssh-endpoints-v2\n"
                    "pipe " +
                        pipe_a +
                        "\n\nApp\n"
                        "tcp localhost 8080\n\nWeb\n"
                        "tcp 127.0.0.1 8080\n\nWeb\n"
                        "tcp ::1 8080\n\nWeb\n");
    EXPECT_EQ(left_out, (std::vector<std::string>{"a:long", "a:lf"}));

    // A known backend that is not running is left out without a complaint.
    auto stopped = [](void*, const char*) { return SshpubBackendStatus::stopped; };
    sshpub_host_endpoint_names(model, true, stopped, nullptr, text, left_out);
    EXPECT_EQ(text, "quernssh-endpoints-v2\n");
    EXPECT_TRUE(left_out.empty());
}

// An allowlist file in memory.
struct MemoryAllowlist {
    std::string text;
    bool fail_remove = false;
    static bool contains(void* c, const std::string& p) {
        return sshpub_allowlist_text_contains(static_cast<MemoryAllowlist*>(c)->text, p);
    }
    static bool remove(void* c, const std::string& p) {
        auto* self = static_cast<MemoryAllowlist*>(c);
        if (self->fail_remove) return false;
        self->text = sshpub_allowlist_text_remove(self->text, p);
        return true;
    }
    static bool add(void* c, const std::vector<std::string>& pipes) {
        auto* self = static_cast<MemoryAllowlist*>(c);
        self->text = sshpub_allowlist_text_add(self->text, pipes);
        return true;
    }
    SshpubAllowlistFiles files() { return {this, contains, remove, add}; }
};

std::string entries_of(RegistryModel& model) {
    ResourceRow* row = registry_resource_find(&model, allowlist_entries_key);
    return row ? std::string(row->data.begin(), row->data.end()) : "";
}

TEST(QuernsshFiles, SyncRemovesOnlyTheLinesItRecorded) {
    MemoryAllowlist file{"\\\\.\\pipe\\hand\r\n"};
    RegistryModel model =
        model_with({{"a:main", pipe_a, "App"}, {"a:hand", "\\\\.\\pipe\\hand", "H"}});
    bool save = false;
    ASSERT_TRUE(sshpub_pipe_allowlist_sync_model(model, false, file.files(), save));
    EXPECT_TRUE(save);
    EXPECT_EQ(file.text, "\\\\.\\pipe\\hand\r\n" + pipe_a + "\n");
    std::string record = entries_of(model);
    EXPECT_EQ(record,
              std::string("u\x0f\0\0\0", 5) + pipe_a + std::string("\x0f\0\0\0", 4) + pipe_a);
    EXPECT_EQ(record.size(), 39u);

    // Unchanged: nothing to save.
    ASSERT_TRUE(sshpub_pipe_allowlist_sync_model(model, false, file.files(), save));
    EXPECT_FALSE(save);

    // Both endpoints gone: the recorded line goes, the hand-written one stays.
    model.frontends.clear();
    file.fail_remove = true; // a removal that fails keeps its record for the next sync
    EXPECT_FALSE(sshpub_pipe_allowlist_sync_model(model, false, file.files(), save));
    EXPECT_EQ(entries_of(model), record);
    file.fail_remove = false;
    ASSERT_TRUE(sshpub_pipe_allowlist_sync_model(model, false, file.files(), save));
    EXPECT_TRUE(save);
    EXPECT_EQ(file.text, "\\\\.\\pipe\\hand\r\n");
    EXPECT_EQ(registry_resource_find(&model, allowlist_entries_key), nullptr);

    // The administrator scope only adds and records nothing.
    RegistryModel admin = model_with({{"a:main", pipe_a, "App"}});
    ASSERT_TRUE(sshpub_pipe_allowlist_sync_model(admin, true, file.files(), save));
    EXPECT_FALSE(save);
    EXPECT_TRUE(sshpub_allowlist_text_contains(file.text, pipe_a));
    EXPECT_EQ(registry_resource_find(&admin, allowlist_entries_key), nullptr);
}

} // namespace
