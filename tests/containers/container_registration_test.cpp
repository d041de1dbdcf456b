// Registrations against a real registry file: each refusal with its message, the file left
// byte for byte as it was, and the one lower-case row that a stored registration keeps.
#include "common/registry_model.h"
#include "common/registry_store.h"
#include "containers/container_registration.h"
#include "tests/common/temp_folder.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace {

const char* const kId = "0123abcd-4567-89ef-0123-456789abcdef";
const char* const kOtherId = "11111111-2222-4333-8444-555555555555";
// Shared by the cases for a trailing slash, a missing folder, a relative path, a path with dots
// and a link: they all get this one message.
const char* const kBuildContext = "The build context must be an existing folder, named by its "
                                  "absolute, canonical path, and not a link.";
// 64 hexadecimal digits, which must pass as a runtime name although they start with a digit.
const char* const kHexName = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

bool is_absolute(void*, const char* path) {
    return std::filesystem::path(path).is_absolute();
}

// Far from the 42 that attached() sets, so a stored time shows whether it came from the
// registration or from the clock.
uint64_t wall_ms(void*) {
    return 1700000000999ull;
}

// symlink_status looks at the link itself, so a link to a folder does not count as a folder. The
// error_code form makes a missing path give false instead of throwing.
bool is_real_folder(void*, const char* path) {
    std::error_code error;
    return std::filesystem::symlink_status(path, error).type() ==
           std::filesystem::file_type::directory;
}

// Resolves links and dot parts and needs the path to exist; a failure becomes null. The result
// uses forward slashes and is a copy handed to the caller.
char* canonical(void*, const char* path) {
    std::error_code error;
    std::string text = std::filesystem::canonical(path, error).generic_string();
    return error ? nullptr : container_text_dup(text.c_str());
}

// Binary mode keeps line ends untranslated, so two results are equal only if the files are the
// same byte for byte. A file that cannot be opened reads as empty.
std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

// The order of the members matters: the paths are built from folder, and own_folders keeps a
// pointer into own, so own must be declared earlier and not change afterwards.
class ContainerRegister : public ::testing::Test {
  protected:
    TempFolder folder;
    std::string path = folder.file("registry.qrwa");
    std::string own = folder.file("own");
    std::string project = folder.file("project");
    const char* own_folders[1] = {own.c_str()};
    ContainerHost host{};
    ContainerFolderFacts facts;

    // The folders must really exist. Otherwise the cases about own folders would be refused as
    // missing and never reach the message they test.
    void SetUp() override {
        registry_set_paths(path.c_str(), "");
        std::filesystem::create_directories(own + "/inner");
        std::filesystem::create_directories(project);
        host.host_noun = "server";
        host.ctrhost_is_absolute_path = is_absolute;
        host.ctrhost_time_wall_ms = wall_ms;
        facts.own_folders = own_folders;
        facts.own_folder_count = 1;
        facts.is_real_folder = is_real_folder;
        facts.canonical_path = canonical;
    }
    void TearDown() override { registry_set_paths("", ""); }

    // A complete registration that is accepted as it stands, so a test can spoil one field and
    // know what caused the refusal. It keeps only pointers; whatever replaces them must live until
    // the call.
    ContainerRegistration attached(const char* id = kId) {
        ContainerRegistration r;
        r.id = id;
        r.field_mask = container_fields_all;
        r.name = "Web";
        r.provider = "docker";
        r.runtime_name = "web";
        r.cpus = 2;
        r.memory_mb = 1024;
        r.created_at = 42;
        return r;
    }
    // Gives an empty string on success and the message on refusal. A refusal that wrote no message
    // would show up as "untouched".
    std::string registered(const ContainerRegistration& r) {
        char error[512] = "untouched";
        bool ok = container_register(host, facts, r, error, sizeof error);
        return ok ? "" : error;
    }
    std::vector<ContainerRow> rows() {
        RegistryModel model;
        std::string error;
        EXPECT_TRUE(registry_load(model, path.c_str(), false, error)) << error;
        return model.containers;
    }
};

TEST_F(ContainerRegister, RefusalsInOrderLeaveTheFileAsItWas) {
    // Puts a row in the file, so there are bytes to compare later. It uses the other id because
    // kId has to stay new for the case that sends only a name.
    ASSERT_EQ(registered(attached(kOtherId)), "");
    struct Case {
        const char* what;
        ContainerRegistration r;
        const char* message;
    };
    // The cases hold bare pointers and run only at the end, so the strings for their paths are
    // declared in the test's own scope and not in inner blocks.
    std::vector<Case> cases;
    auto add = [&](const char* what, ContainerRegistration r, const char* message) {
        cases.push_back({what, r, message});
    };
    ContainerRegistration r = attached();
    // Has the usual 36 characters but 33 digits, because one dash gave way to a digit.
    r.id = "0123abcd4567-89ef-0123-456789abcdef0";
    add("id", r, "A container identifier must be a UUID.");
    r = attached();
    r.field_mask = 128;
    add("mask", r, "The container registration has unknown fields.");
    r = attached();
    // With only the name sent and no stored row to take the rest from, the provider and runtime
    // are missing.
    r.field_mask = container_field_name;
    add("new id with mask 1", r, "A new container needs a provider and runtime.");
    r = attached();
    r.name = "";
    r.runtime_name = "--rm"; // the earlier check speaks first
    add("name", r, "A container needs a name.");
    r = attached();
    r.provider = nullptr;
    add("provider", r, "A container needs a provider.");
    // A dash, dot or underscore is refused as the first character, and a space or semicolon inside
    // the name. The same dash, dot and underscore are accepted later in a name, as in "web_1.a-b".
    for (const char* name : {"--rm", "", "-d", ".x", "web box", "web;rm", "_web"}) {
        r = attached();
        r.runtime_name = name;
        add(name, r, "An attached container needs a runtime name.");
    }
    r = attached();
    r.flags = container_record_owns_build_context;
    r.build_context_path = project.c_str();
    add("flag 2 with a path", r,
        "A build context owned by Quern Haven cannot name a folder; Quern Haven chooses it.");
    r = attached();
    r.flags = container_record_self_modifying;
    add("flag 3 without a path", r, "A self-modifying container needs a build context.");
    // The folder exists, but the slash at the end makes the text differ from the canonical path,
    // and that alone is refused.
    std::string trailing = project + "/";
    r = attached();
    r.build_context_path = trailing.c_str();
    add("trailing /", r, kBuildContext);
    std::string missing = folder.file("missing");
    r = attached();
    r.build_context_path = missing.c_str();
    add("missing folder", r, kBuildContext);
    r = attached();
    r.build_context_path = "project";
    add("relative", r, kBuildContext);
    // Leads to the existing project folder, yet is refused because the path as written is not the
    // resolved one.
    std::string dotted = folder.file("own/../project");
    r = attached();
    r.build_context_path = dotted.c_str();
    add("not canonical", r, kBuildContext);
    const char* own_message =
        "A self-modifying build context cannot include or be inside Quern Haven's own folders.";
    std::string inner = own + "/inner";
    std::string whole = folder.path.generic_string();
    // Covers the own folder itself, a folder inside it, and the parent that contains it, since
    // both directions are forbidden.
    for (const std::string* p : {&own, &inner, &whole}) {
        r = attached();
        r.flags = container_record_self_modifying;
        r.build_context_path = p->c_str();
        add(p->c_str(), r, own_message);
    }
#ifndef _WIN32
    std::string link = folder.file("link");
    std::filesystem::create_directory_symlink(project, link);
    r = attached();
    r.build_context_path = link.c_str();
    add("link", r, kBuildContext);
#endif
    // Taken after the one good registration and compared after each refusal, so a case that writes
    // and then fails is caught at once.
    std::string before = file_bytes(path);
    ASSERT_FALSE(before.empty());
    for (const Case& c : cases) {
        EXPECT_EQ(registered(c.r), c.message) << c.what;
        EXPECT_EQ(file_bytes(path), before) << c.what;
    }
}

TEST_F(ContainerRegister, StoresTheRowAndMergesMaskedFields) {
    // Sent in capitals; the row must hold the lower-case id.
    ContainerRegistration r = attached("0123ABCD-4567-89EF-0123-456789ABCDEF");
    r.runtime_name = kHexName; // an id as the runtime knows it is a name
    r.flags = container_record_self_modifying;
    r.build_context_path = project.c_str();
    ASSERT_EQ(registered(r), "");
    std::vector<ContainerRow> stored = rows();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].container_id, kId);
    EXPECT_EQ(stored[0].runtime_name, kHexName);
    EXPECT_EQ(stored[0].build_context, project);
    EXPECT_EQ(stored[0].flags, container_record_self_modifying);
    EXPECT_EQ(stored[0].created_at_milliseconds, 42u);

    // Only the masked fields change; a new row without created-at takes the clock.
    ContainerRegistration rename;
    rename.id = kId;
    // The managed bit is masked but the build context bit is not. Of the two flags sent, only
    // managed is taken, and the self-modifying flag already stored stays.
    rename.field_mask = container_field_name | container_field_managed;
    rename.name = "Renamed";
    rename.flags = container_record_managed | container_record_owns_build_context;
    ASSERT_EQ(registered(rename), "");
    stored = rows();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].display_name, "Renamed");
    EXPECT_EQ(stored[0].provider, "docker");
    EXPECT_EQ(stored[0].cpus, 2u);
    EXPECT_EQ(stored[0].memory_mb, 1024u);
    EXPECT_EQ(stored[0].flags, container_record_managed | container_record_self_modifying);
    ContainerRegistration fresh = attached(kOtherId);
    // created_at still holds 42 here, but without its mask bit it is ignored and the host clock
    // supplies the time.
    fresh.field_mask = container_fields_all & ~container_field_created_at;
    ASSERT_EQ(registered(fresh), "");
    EXPECT_EQ(rows()[1].created_at_milliseconds, 1700000000999ull);
}

// A row that an older file holds in capitals is the container's row: it is updated and takes
// the lower-case id, so the registry never holds the container twice.
TEST_F(ContainerRegister, OlderSpellingOfTheIdIsUpdatedNotDuplicated) {
    {
        // Goes straight to the registry model, because container_register would store the id in
        // lower case. The block closes the model before the registration loads the file again.
        RegistryModel model;
        std::string error;
        ASSERT_TRUE(registry_load(model, path.c_str(), true, error)) << error;
        ASSERT_TRUE(registry_container_upsert(model, "{0123ABCD-4567-89EF-0123-456789ABCDEF}",
                                              "Old", "docker", "old", "", 7, 1, 256, 0));
        ASSERT_TRUE(registry_close(model, true, error)) << error;
    }
    ContainerRegistration rename;
    rename.id = kId;
    // Sending only a name works here because the row is found under its older spelling; for an
    // unknown id the same mask is refused.
    rename.field_mask = container_field_name;
    rename.name = "New";
    ASSERT_EQ(registered(rename), "");
    std::vector<ContainerRow> stored = rows();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].container_id, kId);
    EXPECT_EQ(stored[0].display_name, "New");
    EXPECT_EQ(stored[0].runtime_name, "old");
    EXPECT_EQ(stored[0].created_at_milliseconds, 7u);
}

// Whole components are compared, so /ab is not inside /a, while a folder counts as inside itself
// and slashes at the end do not matter. With fold set, C:\Data\X lies in c:/data: letter case and
// the kind of slash are ignored. C:\DataX still stays outside c:\data.
TEST(ContainerRegistrationPaths, InsideByComponents) {
    struct Case {
        const char* path;
        const char* folder;
        bool fold, inside;
    } cases[] = {
        {"/a/b", "/a", false, true},
        {"/a/b/", "/a/", false, true},
        {"/a", "/a/", false, true},
        {"/ab", "/a", false, false},
        {"/a", "/a/b", false, false},
        {"/x", "/", false, true},
        {"C:\\Data\\X", "c:/data", true, true},
        {"C:\\Data\\X", "c:/data", false, false},
        {"C:\\DataX", "c:\\data", true, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(container_path_inside(c.path, c.folder, c.fold), c.inside)
            << c.path << " in " << c.folder;
    EXPECT_TRUE(container_runtime_name_valid(kHexName));
    EXPECT_TRUE(container_runtime_name_valid("web_1.a-b"));
    EXPECT_FALSE(container_runtime_name_valid(nullptr));
}
