#include "memory_registry_win32.h"
#include "runner_fixture_win32.h"

#include "common/qrwv.h"
#include "common/value_tree.h"
#include "containers/container_error.h"
#include "containers/container_record.h"
#include "containers/container_view.h"
#include "windows/containers/winctr_records_win32.h"

#include <cstdlib>
#include <memory>

namespace {

// A full ID has 36 characters (8-4-4-4-12). The same text reappears inside runtime names, image
// names and registry keys, so the expected strings below are built from it.
constexpr const char* id_a = "0f8e2a4c-1111-4222-8333-944455556666";

// Owns the event, the registry and the context. The context is created from the other two, so it
// has to be destroyed while both still exist.
class HostSlotsTest : public RunnerFixture {
  protected:
    void SetUp() override {
        RunnerFixture::SetUp();
        // Manual reset, initially unset: once signalled it stays signalled, so a waiter that looks
        // late still sees the stop.
        stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        context_ = ctrhost_create(stop_, memory_registry_call, &registry_);
        ASSERT_NE(context_, nullptr);
    }
    void TearDown() override {
        // The stop is signalled before the context is destroyed, and the handle is closed last
        // because the context was created with it.
        SetEvent(stop_);
        ctrhost_destroy(context_);
        CloseHandle(stop_);
    }
    const ContainerHost& host() const { return context_->host; }
    // Builds the string from pointer and length, so the bytes need no terminating zero. A buffer
    // without data reads as empty text. The buffer itself is left as it is, and freeing it stays
    // with the test.
    std::string error_text() const {
        return error_.data ? std::string(reinterpret_cast<const char*>(error_.data), error_.length)
                           : "";
    }

    // Handed to the context by address, so it must stay in place as long as the context lives.
    // Tests read and change its records and resources directly, behind the host's back.
    MemoryRegistry registry_;
    HANDLE stop_ = nullptr;
    ContainerHostContext* context_ = nullptr;
    ByteBuffer error_;
};

TEST_F(HostSlotsTest, TableHasItsSlotsAndLeavesTheThreeEmpty) {
    EXPECT_STREQ(host().host_noun, "computer");
    EXPECT_EQ(host().provider_count, 2u);
    EXPECT_STREQ(host().provider_ids[0], "docker");
    EXPECT_STREQ(host().provider_ids[1], "wsl.container");
    // Views the table as a flat array of pointers starting at its first slot. This holds only
    // while the slots lie next to each other with no other field between them, and while
    // container_host_slot_count matches their number.
    const void* const* slots =
        reinterpret_cast<const void* const*>(&host().ctrhost_provider_display_name);
    int empty = 0;
    for (size_t i = 0; i < container_host_slot_count; ++i)
        empty += slots[i] == nullptr;
    // The total and the three named checks work together: they prove that exactly these three are
    // null. A new slot left unfilled would raise the count to 4 and fail here.
    EXPECT_EQ(empty, 3);
    EXPECT_EQ(host().ctrhost_provider_image_removed, nullptr);
    EXPECT_EQ(host().ctrhost_app_starting, nullptr);
    EXPECT_EQ(host().ctrhost_choose_folder, nullptr);
}

TEST_F(HostSlotsTest, AvailabilityBeforeAndAfterARefresh) {
    // The third argument asks for a refresh. With 0 the host answers from what it already knows,
    // and before the first refresh that is "not running", even though the runtime would answer.
    ASSERT_FALSE(host().ctrhost_provider_available(context_, "docker", 0, &error_));
    EXPECT_EQ(error_text(), "Docker is not running. Start it, then try again.");
    bytebuf_free(error_);
    EXPECT_TRUE(host().ctrhost_provider_available(context_, "docker", 1, &error_));
    // The same call that failed at the start now succeeds, because the refresh before it left its
    // result behind.
    EXPECT_TRUE(host().ctrhost_provider_available(context_, "docker", 0, &error_));
    EXPECT_EQ(winctr_command_line_split(last_call()),
              (std::vector<std::string>{docker_, "info", "--format", "{{.OSType}}"}));
    // An engine that answers but reports "windows" as its system counts as unavailable too, with
    // the same message as one that does not run.
    SetEnvironmentVariableA("QH_STANDIN_OS", "windows");
    EXPECT_FALSE(host().ctrhost_provider_available(context_, "docker", 1, &error_));
    // The message is optional. Passing null here leaves error_ untouched, so the next check still
    // reads the text from the call before.
    EXPECT_FALSE(host().ctrhost_provider_available(context_, "docker", 0, nullptr));
    EXPECT_EQ(error_text(), "Docker is not running. Start it, then try again.");
    bytebuf_free(error_);
    // An ID missing from provider_ids gets a message of its own, as starting something would not
    // help.
    EXPECT_FALSE(host().ctrhost_provider_available(context_, "podman", 1, &error_));
    EXPECT_EQ(error_text(), "This container runtime is not available on this computer.");
    bytebuf_free(error_);
    // WSL containers are probed by listing them rather than with the "info" command used for
    // Docker.
    EXPECT_TRUE(host().ctrhost_provider_available(context_, "wsl.container", 1, &error_));
    EXPECT_EQ(winctr_command_line_split(last_call()),
              (std::vector<std::string>{wslc_, "list", "--all", "--format", "json"}));
}

TEST_F(HostSlotsTest, RuntimeStateFromTheListing) {
    std::string name = std::string("quernhaven-container-") + id_a;
    // The host matches a line by the runtime name built from the record's ID, then reduces the
    // runtime's own state word to a few. "restarting" counts as "running", and a listing that
    // holds just other names gives "absent".
    const struct {
        std::string listing;
        const char* state;
    } cases[] = {
        {"{\"ID\":\"1\",\"Names\":\"" + name + "\",\"State\":\"restarting\"}\n", "running"},
        {"{\"ID\":\"1\",\"Names\":\"" + name + "\",\"State\":\"exited\"}\n", "stopped"},
        {"{\"ID\":\"1\",\"Names\":\"other\",\"State\":\"running\"}\n", "absent"},
    };
    ContainerRecord record{};
    std::strcpy(record.id, id_a);
    // The record borrows a literal here, so it must not be passed to container_records_free, which
    // is meant for records from the list slot.
    record.provider = const_cast<char*>("docker");
    for (const auto& c : cases) {
        SetEnvironmentVariableA("QH_STANDIN_OUTPUT", c.listing.c_str());
        EXPECT_STREQ(host().ctrhost_runtime_state(context_, &record), c.state) << c.listing;
    }
    // The last listing is still set, so this shows that the exit status outweighs the output. A
    // failed command gives "unavailable" and not "absent": otherwise an engine that is down would
    // look like a container that is gone.
    SetEnvironmentVariableA("QH_STANDIN_EXIT", "1");
    EXPECT_STREQ(host().ctrhost_runtime_state(context_, &record), "unavailable");
}

TEST_F(HostSlotsTest, PathsNamesAndClocks) {
    // A trailing separator does not produce an empty name: the last real component, "b", is
    // returned.
    EXPECT_STREQ(host().ctrhost_path_base_name(context_, R"(C:\a\b\)"), "b");
    EXPECT_TRUE(host().ctrhost_is_absolute_path(context_, R"(C:\a)"));
    // A bare drive root is refused although it is fully qualified, so a caller cannot take this
    // slot as a plain syntax check.
    EXPECT_FALSE(host().ctrhost_is_absolute_path(context_, R"(C:\)"));
    // The slot returns memory from malloc that the caller must release with free.
    std::unique_ptr<char, decltype(&std::free)> share(host().ctrhost_share_folder_default(context_),
                                                      &std::free);
    std::string folder = share.get();
    // The expected ending is 24 characters long, both backslashes included. The closing backslash
    // is part of the result, so a caller can append a name directly.
    EXPECT_EQ(folder.substr(folder.size() - 24), "\\Quern Haven Containers\\");
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    // The two bounds also catch a wrong unit or epoch: seconds since 1970 would be about 1.7
    // billion, far below the lower one, and raw FILETIME ticks exceed 10^17, far above the upper
    // one.
    uint64_t ms = host().ctrhost_time_wall_ms(context_);
    EXPECT_GT(ms, 1600000000000u); // after 2020, in Unix milliseconds
    EXPECT_LT(ms, 4100000000000u);
    // The caller supplies the buffer, and the size constant must cover the result with its
    // terminating zero: here a prefix of 21 characters plus the ID's 36 makes 57, so at least 58
    // bytes.
    char name[container_runtime_name_size];
    host().ctrhost_runtime_name(context_, id_a, name);
    EXPECT_EQ(std::string(name), std::string("quernhaven-container-") + id_a);
    char image[container_image_name_size];
    host().ctrhost_image_name(context_, id_a, image);
    EXPECT_EQ(std::string(image), std::string("quernhaven/managed-") + id_a + ":latest");
}

TEST_F(HostSlotsTest, ArchivesOfAtMostSevenNames) {
    std::string folder = root_ + "\\share";
    // No count is passed, so the null at the end is what stops the host from reading on.
    const char* seven[] = {"a", "b", "c", "d", "e", "f", "g", nullptr};
    ASSERT_TRUE(host().ctrhost_archive_create(context_, "x.tgz", folder.c_str(), seven, &error_));
    std::vector<std::string> words = winctr_command_line_split(last_call());
    // Five fixed words, among them the program first and -czf second, followed by one word for
    // each name: 5 + 7 = 12.
    EXPECT_EQ(words.size(), 5u + 7u);
    EXPECT_EQ(words[1], "-czf");
    EXPECT_EQ(words.back(), "g");
    // Taken before the refused call, so that an unchanged count proves the limit is checked before
    // any process starts. Eight names fail as a whole instead of being cut to seven.
    size_t calls_before = calls().size();
    const char* eight[] = {"a", "b", "c", "d", "e", "f", "g", "h", nullptr};
    EXPECT_FALSE(host().ctrhost_archive_create(context_, "x.tgz", folder.c_str(), eight, &error_));
    EXPECT_EQ(error_text(), "The container operation failed.");
    EXPECT_EQ(calls().size(), calls_before); // nothing was run
    bytebuf_free(error_);
    SetEnvironmentVariableA("QH_STANDIN_EXIT", "2");
    // When the program itself fails, its output becomes the message, with the leading blanks and
    // the line ending trimmed. The general message above is what remains when there is no output
    // to show.
    SetEnvironmentVariableA("QH_STANDIN_OUTPUT", "  tar: a: Cannot stat\r\n");
    EXPECT_FALSE(host().ctrhost_archive_create(context_, "x.tgz", folder.c_str(), seven, &error_));
    EXPECT_EQ(error_text(), "tar: a: Cannot stat");
}

TEST_F(HostSlotsTest, RecordsKeepTheirCreationTimeAcrossSaves) {
    ApiContainerRecord row;
    row.container_id = id_a;
    row.display_name = "Old name";
    row.provider_id = "docker";
    row.record_flags = 13;
    // The value does not end in round thousands, so a store that cut it to seconds would return
    // 1700000000000 and be noticed.
    row.created_at = 1700000000123;
    registry_.records.push_back(row);
    // A second row that differs in ID and provider. As "podman" is not among the host's providers,
    // listing has to pass over it.
    ApiContainerRecord foreign = row;
    foreign.container_id = "1a2b3c4d-aaaa-4bbb-8ccc-ddddeeeeffff";
    foreign.provider_id = "podman";
    registry_.records.push_back(foreign);

    ContainerRecord* records = nullptr;
    uint64_t count = 0;
    ASSERT_TRUE(host().ctrhost_records_list(context_, &records, &count, &error_));
    ASSERT_EQ(count, 1u); // the other provider's row is not this host's
    EXPECT_EQ(records[0].created_at, 1700000000123u);
    // The record owns its text, so the old name is freed and the new one duplicated. A literal put
    // here would break container_records_free below.
    std::free(records[0].display_name);
    records[0].display_name = container_text_dup("New name");
    // Saving updates the existing row, found again at index 0, and carries the creation time along
    // instead of stamping the current one.
    ASSERT_TRUE(host().ctrhost_record_save(context_, &records[0], &error_));
    EXPECT_EQ(registry_.records[0].display_name, "New name");
    EXPECT_EQ(registry_.records[0].created_at, 1700000000123u);
    container_records_free(records, count);

    // The first removal succeeds and the second fails: removing an ID that has no row is reported
    // as an error, unlike removing a tree that is already gone.
    EXPECT_TRUE(host().ctrhost_record_remove(context_, id_a, &error_));
    EXPECT_FALSE(host().ctrhost_record_remove(context_, id_a, &error_));
    EXPECT_EQ(error_text(), "The container could not be removed from Quern Haven.");
}

TEST_F(HostSlotsTest, StateDocumentMembers) {
    // Sets one member of the container's state document. The 8 is the length of "building",
    // without a terminating zero.
    host().ctrhost_state_set(context_, id_a, "transientState",
                             value_new_data(ValueKind::String, "building", 8));
    ValuePtr state(host().ctrhost_state_load(context_, id_a));
    ValueText text(value_object_get_string(state.get(), "transientState"));
    ASSERT_TRUE(text);
    EXPECT_STREQ(text.get(), "building");
    std::string key = std::string("containers/") + id_a + "/state";
    // The whole document is one registry resource under a key made from the ID, so its presence
    // can be checked without decoding it.
    EXPECT_EQ(registry_.resources.count(key), 1u);

    // A document beyond 4 MiB is not stored, and the log says so.
    std::string big(4194400, 'x');
    StderrCapture capture(root_ + "\\state.txt");
    // 4 MiB is 4194304 bytes, so the string of 4194400 exceeds the limit by 96 before any encoding
    // is added. The slot returns no status, which is why the test looks to the log on stderr.
    host().ctrhost_state_set(context_, id_a, "lastError",
                             value_new_data(ValueKind::String, big.data(), big.size()));
    EXPECT_NE(capture.text().find(std::string("Could not save the state of container ") + id_a),
              std::string::npos);
    // Loaded afresh, because the earlier value is a copy made before the refused change and could
    // not show it.
    state.reset(host().ctrhost_state_load(context_, id_a));
    EXPECT_EQ(value_object_get(state.get(), "lastError"), nullptr);

    // Removing the last member removes the document.
    host().ctrhost_state_set(context_, id_a, "transientState", nullptr);
    // A null value deletes the member. As lastError was refused, transientState was the only one
    // left, and the key vanishes with it.
    EXPECT_EQ(registry_.resources.count(key), 0u);
    state.reset(host().ctrhost_state_load(context_, id_a));
    // A missing document loads as an empty object and not as null, so a reader can look up members
    // without a separate case.
    ASSERT_TRUE(state);
    EXPECT_EQ(value_count(state.get()), 0u);
}

TEST_F(HostSlotsTest, FoldersAndTrees) {
    // The last group is one digit short, 35 characters in all. An ID of the wrong form gives null,
    // so it cannot become part of a path.
    EXPECT_EQ(winrec_transfer_folder("0f8e2a4c-1111-4222-8333-94445555666", true), nullptr);
    std::unique_ptr<char, decltype(&std::free)> transfer(winrec_transfer_folder(id_a, true),
                                                         &std::free);
    ASSERT_TRUE(transfer);
    EXPECT_TRUE(host().ctrhost_is_directory(context_, transfer.get()));

    // A registered build context that names a file gives no folder.
    std::string file = root_ + "\\context.txt";
    // The file really has to exist: otherwise the null result would only show that a missing path
    // is refused, not that a file is.
    FILE* f = std::fopen(file.c_str(), "wb");
    std::fclose(f);
    ApiContainerRecord row;
    row.container_id = id_a;
    row.provider_id = "docker";
    row.build_context = file;
    registry_.records.push_back(row);
    // No context is passed, yet the answer follows registry_. The helper reaches the registry that
    // SetUp gave to ctrhost_create, so it depends on that call having been made.
    EXPECT_EQ(winrec_build_context_folder(id_a), nullptr);
    registry_.records[0].build_context = root_;
    std::unique_ptr<char, decltype(&std::free)> context(winrec_build_context_folder(id_a),
                                                        &std::free);
    ASSERT_TRUE(context);
    EXPECT_EQ(std::string(context.get()), root_);

    // A read-only file inside a tree is removed with it.
    std::string tree = root_ + "\\tree";
    ASSERT_TRUE(folders_make(tree + "\\inner"));
    std::string locked = tree + "\\inner\\locked.txt";
    f = std::fopen(locked.c_str(), "wb");
    std::fputs("x", f);
    std::fclose(f);
    // Windows refuses to delete a file with this attribute, so the removal must clear it first or
    // the tree would stay behind.
    SetFileAttributesA(locked.c_str(), FILE_ATTRIBUTE_READONLY);
    std::string copy = root_ + "\\copy";
    ASSERT_TRUE(host().ctrhost_tree_copy(context_, tree.c_str(), copy.c_str(), &error_));
    EXPECT_EQ(read_file_text(copy + "\\inner\\locked.txt"), "x");
    EXPECT_FALSE(host().ctrhost_tree_has_links(context_, tree.c_str()));
    EXPECT_TRUE(host().ctrhost_tree_remove(context_, tree.c_str()));
    EXPECT_EQ(GetFileAttributesA(tree.c_str()), INVALID_FILE_ATTRIBUTES);
    // Removing a tree that does not exist counts as success, so a cleanup may be repeated.
    EXPECT_TRUE(host().ctrhost_tree_remove(context_, tree.c_str())); // already gone
}

TEST_F(HostSlotsTest, LinkedTreesAreNotCopiedAndRemovingKeepsTheTarget) {
    std::string tree = root_ + "\\linked";
    std::string target = root_ + "\\target";
    ASSERT_TRUE(folders_make(tree));
    ASSERT_TRUE(folders_make(target));
    // This file lies outside the tree and is reachable from it through the link. If removal
    // followed the link, the file would be gone.
    FILE* f = std::fopen((target + "\\kept.txt").c_str(), "wb");
    std::fputs("kept", f);
    std::fclose(f);
    std::string link = tree + "\\link";
    if (!unix_link_make(target, link)) GTEST_SKIP() << "No Linux side to make a link from.";
    EXPECT_TRUE(host().ctrhost_tree_has_links(context_, tree.c_str()));
    std::string copy = root_ + "\\copy-linked";
    // One link anywhere refuses the copy, and the message names the source tree rather than the
    // link.
    EXPECT_FALSE(host().ctrhost_tree_copy(context_, tree.c_str(), copy.c_str(), &error_));
    EXPECT_EQ(error_text(),
              "Could not copy " + tree + ". Linked folders and files cannot be copied.");
    // The result is kept and judged only at the end, so that the check on the target runs under
    // Wine as well, where the removal itself may fail.
    bool removed = host().ctrhost_tree_remove(context_, tree.c_str());
    EXPECT_EQ(read_file_text(target + "\\kept.txt"), "kept");
    // Wine cannot remove a Linux link to a folder (its rmdir refuses links): the target is
    // kept, which is what matters, but the link stays there.
    if (under_wine()) GTEST_SKIP() << "Wine does not remove a link to a folder.";
    EXPECT_TRUE(removed);
}

} // namespace

namespace {

TEST_F(HostSlotsTest, ArchivesAreExtractedOnlyAfterBothListingsPass) {
    std::string destination = root_ + "\\imported";
    // The first archive is plain. The second holds CON.txt, a reserved device name on Windows even
    // with an extension. In the third the names look harmless, and only the leading "l" of the
    // verbose listing gives the link away, which is why two listings are needed.
    const struct {
        const char* names;
        const char* verbose;
        bool extracted;
    } cases[] = {
        {"container.qrwv\nRecipe/\nRecipe/Dockerfile\n",
         "-rw-r--r-- 0 0 0 4 container.qrwv\ndrwxr-xr-x 0 0 0 0 Recipe/\n-rw-r--r-- 0 0 0 9 "
         "Recipe/Dockerfile\n",
         true},
        {"container.qrwv\nRecipe/CON.txt\n", "-rw-r--r-- container.qrwv\n-rw-r--r-- CON\n", false},
        {"container.qrwv\nlink\n", "-rw-r--r-- container.qrwv\nlrwxrwxrwx link -> /etc\n", false},
    };
    for (const auto& c : cases) {
        // The variable's ending picks the tar option it answers, so the two listings made within
        // one extract call can differ.
        SetEnvironmentVariableA("QH_STANDIN_OUTPUT_tzf", c.names);
        SetEnvironmentVariableA("QH_STANDIN_OUTPUT_tvzf", c.verbose);
        ByteBuffer error;
        bool ok =
            host().ctrhost_archive_extract(context_, "share.tgz", destination.c_str(), &error);
        EXPECT_EQ(ok, c.extracted) << c.names;
        std::vector<std::string> words = winctr_command_line_split(last_call());
        if (c.extracted) {
            EXPECT_EQ(words,
                      (std::vector<std::string>{tar_, "-xzf", "share.tgz", "--no-same-owner",
                                                "--no-same-permissions", "-C", destination}));
            // tar's -C needs a folder that exists. It stays for the later cases, which therefore
            // judge by the last command and not by the folder.
            EXPECT_TRUE(host().ctrhost_is_directory(context_, destination.c_str()));
        } else {
            ASSERT_GE(words.size(), 2u);
            // The verbose listing is the last command in both refused cases, so -xzf was not
            // reached.
            EXPECT_EQ(words[1], "-tvzf"); // nothing was extracted
            std::string text(reinterpret_cast<const char*>(error.data), error.length);
            EXPECT_EQ(text, "The shared container is not a valid archive, or contains unsafe "
                            "paths or links.");
        }
        bytebuf_free(error);
    }
    // Null deletes the variables. The environment belongs to the whole process, so values left
    // here could reach later tests.
    SetEnvironmentVariableA("QH_STANDIN_OUTPUT_tzf", nullptr);
    SetEnvironmentVariableA("QH_STANDIN_OUTPUT_tvzf", nullptr);
}

} // namespace

namespace {

TEST_F(HostSlotsTest, ProvidersDescribeTheirRuntime) {
    // The docker column serves as the expected value for several flags at once: init support, the
    // protocol suffix on published ports and the helper preparation all hold for Docker and not
    // for WSL containers.
    const struct {
        const char* id;
        const char* label;
        const char* remove;
        uint8_t docker;
        const char* dockerfile;
    } cases[] = {
        {"docker", "docker", "rm", 1, "support-image-docker.Dockerfile"},
        {"wsl.container", "wsl.container", "remove", 0, "support-image-wslc.Dockerfile"},
    };
    for (const auto& c : cases) {
        RuntimeProvider provider{};
        ASSERT_TRUE(host().ctrhost_provider_open(context_, c.id, id_a, 1, &provider));
        EXPECT_STREQ(provider.cli_label, c.label);
        EXPECT_STREQ(provider.remove_verb, c.remove);
        EXPECT_EQ(provider.is_docker, c.docker);
        EXPECT_EQ(provider.supports_init, c.docker);
        EXPECT_EQ(provider.publish_with_protocol_suffix, c.docker);
        EXPECT_EQ(provider.provider_prepare_helpers != nullptr, c.docker == 1);
        SupportResources resources;
        ASSERT_TRUE(provider.provider_support_resources(provider.context, &resources));
        ASSERT_EQ(resources.file_names.size(), 7u);
        // The names are relative to the folder, use "/" and keep a fixed order, so the position is
        // checked too.
        EXPECT_EQ(resources.file_names[2], "bin/quernhavend");
        std::string folder = resources.folder;
        // Beside the executable; the host joins paths with "/", which the system accepts.
        EXPECT_EQ(folder.substr(folder.size() - 19), "container-bootstrap");
        // The build copies the bootstrap beside the programs.
        EXPECT_NE(read_file_text(folder + "\\Dockerfile"), "");
        EXPECT_NE(read_file_text(folder + "\\quernhaven-container-init"), "");
        std::string dockerfile = resources.dockerfile_path;
        EXPECT_EQ(dockerfile.substr(dockerfile.size() - std::strlen(c.dockerfile)), c.dockerfile);
        char id[container_id_size];
        ASSERT_TRUE(provider.provider_new_identifier(provider.context, id));
        EXPECT_TRUE(str_is_uuid(id));
        // A relative path is refused outright, so the answer does not hang on the current
        // directory.
        EXPECT_FALSE(provider.provider_is_directory(provider.context, "relative"));
        EXPECT_TRUE(provider.provider_is_directory(provider.context, root_.c_str()));
        // Overlap counts in both directions: the host's own folder is refused, and so is the
        // parent that contains it. The unrelated test root passes.
        EXPECT_TRUE(provider.provider_overlaps_own_folders(
            provider.context, (local_app_data() + "\\QuernHaven").c_str()));
        EXPECT_TRUE(
            provider.provider_overlaps_own_folders(provider.context, local_app_data().c_str()));
        EXPECT_FALSE(provider.provider_overlaps_own_folders(provider.context, root_.c_str()));
        host().ctrhost_provider_close(context_, &provider);
        // Closing clears the context pointer, so a provider used after that fails visibly instead
        // of reaching a released context.
        EXPECT_EQ(provider.context, nullptr);
    }
    RuntimeProvider none{};
    EXPECT_FALSE(host().ctrhost_provider_open(context_, "podman", id_a, 0, &none));
}

TEST_F(HostSlotsTest, BuildsWriteTheirLogAsTheOutputComes) {
    RuntimeProvider provider{};
    ASSERT_TRUE(host().ctrhost_provider_open(context_, "docker", id_a, 1, &provider));
    const char* build[] = {"build", "-t", "quernhaven/managed-x:latest", ".", nullptr};
    ByteBuffer output;
    ASSERT_TRUE(provider.provider_run(provider.context, build, &output));
    std::unique_ptr<char, decltype(&std::free)> folder(winrec_container_folder(id_a), &std::free);
    ASSERT_TRUE(folder);
    std::string log = read_file_text(std::string(folder.get()) + "\\build.log");
    EXPECT_NE(log.find("build output"), std::string::npos);
    EXPECT_NE(log.find("build error"), std::string::npos);
    // The log and the returned buffer are the same bytes in the same order, with the output and
    // error lines merged alike in both.
    EXPECT_EQ(log, std::string(reinterpret_cast<const char*>(output.data), output.length));
    // The build reported its progress into the state document.
    ValuePtr state(host().ctrhost_state_load(context_, id_a));
    EXPECT_NE(value_object_get(state.get(), "buildProgress"), nullptr);
    bytebuf_free(output);
    host().ctrhost_provider_close(context_, &provider);
}

} // namespace
