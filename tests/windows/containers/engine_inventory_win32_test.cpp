// The image inventory against the real engine, reached through the stand-in docker.exe and the
// Linux relay helper. Images of the test's own are made with unique IDs (a commit with a
// unique label), so that other users of the shared engine do not change the answers.
#include "memory_registry_win32.h"
#include "runner_fixture_win32.h"

#include "containers/container_record.h"
#include "windows/containers/winctr_inventory_win32.h"
#include "windows/containers/winctr_records_win32.h"

#include <cstdlib>
#include <memory>

namespace {

// Wine maps drive Z: to the Linux root, so "/tmp/port" becomes "Z:\tmp\port". The path must be
// absolute: without the leading slash the result would be relative to the current folder of drive
// Z:.
std::string windows_path_of(const std::string& linux_path) {
    std::string out = "Z:";
    for (char c : linux_path)
        out += c == '/' ? '\\' : c;
    return out;
}

// Borrows the docker provider just to have it write an identifier. The text is copied into the
// returned string before the local buffer goes away. A caller further down cuts 36 characters back
// out of a name built from this, so the length matters.
std::string new_uuid(ContainerHostContext* context) {
    RuntimeProvider provider{};
    context->host.ctrhost_provider_open(context, "docker", nullptr, 0, &provider);
    char id[container_id_size] = "";
    provider.provider_new_identifier(provider.context, id);
    context->host.ctrhost_provider_close(context, &provider);
    return id;
}

// The relay's port when the helper runs; empty otherwise.
std::string relay_port() {
    // getenv gives null for an unset variable. That case becomes an empty string here, which SetUp
    // turns into a skip.
    const char* port_file = std::getenv("QH_RELAY_PORT_FILE");
    return port_file ? read_file_text(windows_path_of(port_file)) : "";
}

// Archive tests need the relay but no engine, so this fixture asks for the port file alone. A skip
// in SetUp still runs TearDown, which is why the handles start as null and are tested before use.
class RelayedTarTest : public RunnerFixture {
  protected:
    void SetUp() override {
        RunnerFixture::SetUp();
        std::string port = relay_port();
        if (port.empty()) GTEST_SKIP() << "The relay helper of the Linux build is not running.";
        // Set before the context exists, so that programs it starts inherit the port through their
        // environment.
        SetEnvironmentVariableA("QH_STANDIN_RELAY", port.c_str());
        // Manual reset, initially unsignalled: once set, the event stays set for whoever waits on
        // it.
        stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        context_ = ctrhost_create(stop_, nullptr, nullptr);
        ASSERT_NE(context_, nullptr);
    }
    void TearDown() override {
        // A null value deletes the variable, so later tests in this process do not see a stale
        // port.
        SetEnvironmentVariableA("QH_STANDIN_RELAY", nullptr);
        if (context_) {
            // The order matters: signal stop, destroy the context that was given the handle, and
            // close the handle last.
            SetEvent(stop_);
            ctrhost_destroy(context_);
        }
        if (stop_) CloseHandle(stop_);
    }
    // Binary mode keeps "\n" as one byte, so contents can be compared exactly after a round trip.
    // A failed assertion leaves this helper but does not by itself end the calling test.
    void file_make(const std::string& path, const char* text) {
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr) << path;
        std::fputs(text, f);
        std::fclose(f);
    }
    HANDLE stop_ = nullptr;
    ContainerHostContext* context_ = nullptr;
};

TEST_F(RelayedTarTest, SharedArchivesRoundTripAndUnsafeOnesAreNotExtracted) {
    std::string folder = root_ + "\\export";
    ASSERT_TRUE(folders_make(folder + "\\Recipe"));
    file_make(folder + "\\container.qrwv", "document");
    file_make(folder + "\\Recipe\\Dockerfile", "FROM debian:trixie\n");
    std::string archive = root_ + "\\share.tgz";
    // Names are relative to the packed folder, and the null pointer ends the list. Naming "Recipe"
    // is enough to bring the Dockerfile inside it along, as the check after extraction shows.
    const char* entries[] = {"container.qrwv", "Recipe", nullptr};
    ByteBuffer error;
    ASSERT_TRUE(context_->host.ctrhost_archive_create(context_, archive.c_str(), folder.c_str(),
                                                      entries, &error));
    std::string imported = root_ + "\\imported";
    ASSERT_TRUE(context_->host.ctrhost_archive_extract(context_, archive.c_str(), imported.c_str(),
                                                       &error));
    EXPECT_EQ(read_file_text(imported + "\\Recipe\\Dockerfile"), "FROM debian:trixie\n");

    // A link, made by Linux: refused, and nothing is extracted.
    ASSERT_TRUE(unix_link_make(folder + "\\container.qrwv", folder + "\\Recipe\\link"));
    // Packing to the same path again must succeed even with the link inside, so the refusal below
    // comes from extraction, not from creation.
    ASSERT_TRUE(context_->host.ctrhost_archive_create(context_, archive.c_str(), folder.c_str(),
                                                      entries, &error));
    std::string refused = root_ + "\\refused";
    EXPECT_FALSE(
        context_->host.ctrhost_archive_extract(context_, archive.c_str(), refused.c_str(), &error));
    // The buffer was also handed to the earlier calls, so an exact match shows that nothing from
    // them precedes the message.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(error.data), error.length),
              "The shared container is not a valid archive, or contains unsafe paths or links.");
    // This entry is an ordinary file and harmless in itself. Its absence shows that one bad entry
    // leaves no partial result behind.
    EXPECT_EQ(GetFileAttributesA((refused + "\\container.qrwv").c_str()), INVALID_FILE_ATTRIBUTES);
    bytebuf_free(error);
}

// Tests against a real engine. What they create there is noted in tags_ and containers_, and
// TearDown removes it even when an assertion ends a test early.
class EngineInventoryTest : public RunnerFixture {
  protected:
    void SetUp() override {
        RunnerFixture::SetUp();
        const char* port_file = std::getenv("QH_RELAY_PORT_FILE");
        const char* image = std::getenv("QH_DOCKER_IMAGE");
        if (!port_file || !image || !std::getenv("QH_DOCKER_HOST")) {
            GTEST_SKIP() << "No Docker engine for the relay (the test command starts one).";
        }
        std::string port = read_file_text(windows_path_of(port_file));
        if (port.empty()) GTEST_SKIP() << "The relay helper of the Linux build is not running.";
        SetEnvironmentVariableA("QH_STANDIN_RELAY", port.c_str());
        base_ = image;
        stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        // The context receives the address of registry_, so that member must outlive it. TearDown
        // destroys the context before the fixture's members go.
        context_ = ctrhost_create(stop_, memory_registry_call, &registry_);
        ASSERT_NE(context_, nullptr);
        std::string os = docker({"info", "--format", "{{.OSType}}"});
        // Compares the start of the text, so "linux" followed by a line end passes. Other output,
        // such as an error text, skips the test.
        if (os.rfind("linux", 0) != 0) GTEST_SKIP() << "The relay reaches no engine: " << os;
    }
    void TearDown() override {
        // These calls need both the context and the relay variable, so they come before either is
        // taken down. Containers go before the images they use. After an early skip both lists are
        // empty and nothing is called.
        for (const auto& name : containers_)
            docker({"rm", "-f", name.c_str()});
        for (const auto& tag : tags_)
            docker({"image", "rm", "-f", tag.c_str()});
        SetEnvironmentVariableA("QH_STANDIN_RELAY", nullptr);
        if (context_) {
            SetEvent(stop_);
            ctrhost_destroy(context_);
        }
        if (stop_) CloseHandle(stop_);
    }

    // Takes the vector by value because it appends the null pointer that ends the argument list.
    // The strings behind the pointers must stay alive until the call returns.
    std::string docker(std::vector<const char*> arguments, bool* ok = nullptr) {
        arguments.push_back(nullptr);
        ByteBuffer output;
        bool ran =
            process_run(context_, arguments.data(), &output, PROGRAM_DOCKER, nullptr, nullptr);
        if (ok) *ok = ran;
        // Empty output may leave data null, and a string must not be built from a null pointer,
        // hence the empty literal. The copy is made before the buffer is freed.
        std::string text(
            reinterpret_cast<const char*>(output.data ? output.data : (const uint8_t*)""),
            output.length);
        bytebuf_free(output);
        return text;
    }

    // A new image with an ID of its own, tagged with every name given.
    std::string unique_image(const std::vector<std::string>& names) {
        // The fresh UUID keeps names from colliding on the shared engine, and the same text makes
        // the label unique.
        std::string container = "qh-winctr-commit-" + new_uuid(context_);
        bool ok = false;
        docker({"create", "--name", container.c_str(), base_.c_str(), "true"}, &ok);
        EXPECT_TRUE(ok);
        std::string label = "LABEL org.quernhaven.test=" + container;
        // names must hold at least one entry, since the first becomes the commit's tag. The
        // command prints the new image's ID.
        std::string id =
            docker({"commit", "--change", label.c_str(), container.c_str(), names[0].c_str()}, &ok);
        EXPECT_TRUE(ok);
        // The image no longer needs its source container. The checks above do not end the
        // function, so this runs after a failure too.
        docker({"rm", "-f", container.c_str()});
        // Noted before the remaining tags are made, so that cleanup covers them whatever happens
        // next.
        tags_.insert(tags_.end(), names.begin(), names.end());
        for (size_t i = 1; i < names.size(); ++i)
            docker({"tag", names[0].c_str(), names[i].c_str()});
        // Strips the line end, since the ID is later passed as an argument to docker create.
        while (!id.empty() && (id.back() == '\n' || id.back() == '\r'))
            id.pop_back();
        return id;
    }

    // Other users of the shared engine may remove a container between listing and inspection:
    // a failed inventory is taken again a few times.
    std::vector<ImageInventoryEntry> inventory() {
        std::vector<ImageInventoryEntry> entries;
        for (int i = 0; i < 5; ++i) {
            // Null leaves no container folder out; the test below passes an ID here instead. Five
            // tries with half a second after each failure add at most 2.5 seconds of waiting.
            if (ctrhost_image_inventory(context_, 2, nullptr, entries)) return entries;
            Sleep(500);
        }
        ADD_FAILURE() << "no inventory";
        return entries;
    }

    MemoryRegistry registry_;
    HANDLE stop_ = nullptr;
    ContainerHostContext* context_ = nullptr;
    std::string base_;
    std::vector<std::string> tags_, containers_;
};

TEST_F(EngineInventoryTest, ReferencesKeepImagesInUse) {
    std::string containers = local_app_data() + "\\QuernHaven\\containers";
    std::wstring wide(containers.begin(), containers.end());
    // Records left by earlier runs could refer to images and change the answers below.
    wintree_remove(wide.c_str(), 0);

    std::string managed = "quernhaven/managed-" + new_uuid(context_) + ":latest";
    // Cuts the six letters of "latest" but keeps the colon, which gives the same name with the tag
    // "v2".
    std::string managed_other = managed.substr(0, managed.size() - 6) + "v2";
    unique_image({managed, managed_other});
    // At most nine digits, so the first two base tags consist of digits alone, while the third
    // starts with "latest-".
    std::string serial = std::to_string(GetTickCount64() % 1000000000ull);
    std::string base_a = "quernhaven/container-base:1" + serial;
    std::string base_b = "quernhaven/container-base:2" + serial;
    std::string base_latest = "quernhaven/container-base:latest-" + serial;
    std::string base_id = unique_image({base_a, base_b, base_latest});

    // No containers folder at all still gives an inventory.
    auto entries = inventory();
    // Tags of one image get different answers here, so the tag's own text counts, not just the
    // image's ID.
    EXPECT_TRUE(ctrhost_image_deletable(entries, managed.c_str()));
    EXPECT_FALSE(ctrhost_image_deletable(entries, managed_other.c_str()));
    EXPECT_TRUE(ctrhost_image_deletable(entries, base_a.c_str()));
    EXPECT_FALSE(ctrhost_image_deletable(entries, base_latest.c_str()));

    // A container made from the base image by its ID keeps all its tags in use.
    std::string name = "qh-winctr-user-" + new_uuid(context_);
    bool ok = false;
    // Created by ID, so the command names no tag; the inventory has to connect the container with
    // the tags through the image.
    docker({"create", "--name", name.c_str(), base_id.c_str(), "true"}, &ok);
    ASSERT_TRUE(ok);
    containers_.push_back(name);
    entries = inventory();
    EXPECT_FALSE(ctrhost_image_deletable(entries, base_a.c_str()));
    EXPECT_FALSE(ctrhost_image_deletable(entries, base_b.c_str()));
    // The managed image has a different ID, so the new container does not hold it.
    EXPECT_TRUE(ctrhost_image_deletable(entries, managed.c_str()));

    // A Dockerfile with a build argument keeps every image in use.
    std::string id = new_uuid(context_);
    // The returned path is released with free, so the pointer carries that as its deleter.
    std::unique_ptr<char, decltype(&std::free)> folder(winrec_container_folder(id.c_str()),
                                                       &std::free);
    ASSERT_TRUE(folder);
    std::string dockerfile = std::string(folder.get()) + "\\Dockerfile";
    FILE* f = std::fopen(dockerfile.c_str(), "wb");
    // What FROM names is settled at build time, so it could be any image. The managed one turns
    // undeletable although nothing mentions it.
    std::fputs("ARG BASE\nFROM ${BASE}\n", f);
    std::fclose(f);
    entries = inventory();
    EXPECT_FALSE(ctrhost_image_deletable(entries, managed.c_str()));
    // Excluding that container's folder lifts it again.
    ASSERT_TRUE(ctrhost_image_inventory(context_, 2, id.c_str(), entries) ||
                ctrhost_image_inventory(context_, 2, id.c_str(), entries));
    EXPECT_TRUE(ctrhost_image_deletable(entries, managed.c_str()));

    // The managed image goes through slot 17 once nothing needs it.
    std::string managed_id = managed.substr(19, 36);
    ContainerRecord record{};
    // 37 bytes are the 36 characters and the terminating zero.
    std::memcpy(record.id, managed_id.c_str(), 37);
    ByteBuffer error;
    wintree_remove(std::wstring(containers.begin(), containers.end()).c_str(), 0);
    // With the second tag gone, ":latest" is the image's last name, and removing it can delete the
    // image itself.
    docker({"image", "rm", managed_other.c_str()});
    EXPECT_TRUE(context_->host.ctrhost_image_remove(context_, &record, "docker", &error));
    docker({"image", "inspect", managed.c_str()}, &ok);
    EXPECT_FALSE(ok); // removed
    bytebuf_free(error);
}

} // namespace
