/*
 * Fills WorkspaceView values by hand and checks the documents that the provider, container and
 * distribution summaries make of them, so neither an engine nor WSL has to run. A view only points
 * at its state and apps, which ValuePtr variables in the test own and must keep alive until the
 * summary is made. The text and flag helpers then read single fields back out, in such a way that
 * an absent field cannot pass for an empty or false one.
 */
#include "windows/containers/winctr_snapshot_doc.h"

#include "common/value_tree.h"
#include "containers/container_view.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// An absent string reads as "<missing>", so comparing with "" passes only when the field is there
// and empty.
std::string text(const ValueNode* object, const char* key) {
    ValueText value(value_object_get_string(object, key));
    return value ? value.get() : "<missing>";
}

// Returning false alone would let EXPECT_FALSE pass on an absent field or one of another kind, so
// that case is recorded here as a failure that names the key.
bool flag(const ValueNode* object, const char* key) {
    const ValueNode* value = value_object_get(object, key);
    EXPECT_TRUE(value && value->kind == ValueKind::Bool) << key;
    return value && value->kind == ValueKind::Bool && value->flag;
}

// Both apps are marked as running, whatever the view that will hold them says. The tests need this
// to tell a summary that adjusts the flag from one that passes it on.
ValuePtr apps_fixture() {
    ValuePtr apps(value_new_array());
    for (const char* id : {"notes", "files"}) {
        ValueNode* app = value_new_object();
        value_object_set_text(app, "id", id);
        value_object_set_bool(app, "isRunning", true);
        value_array_push(apps.get(), app);
    }
    return apps;
}

TEST(SnapshotDocuments, ProviderObjectsForEachRuntimeAndAvailability) {
    // Availability decides status and detail, while resource_updates follows the runtime kind
    // alone: true for both Docker rows, false for both WSL container rows. The details are
    // compared in full, so a reworded message has to change here too.
    const struct {
        int kind;
        bool available;
        const char* id;
        const char* status;
        const char* detail;
        bool resource_updates;
    } cases[] = {
        {WORKSPACE_DOCKER, true, "docker", "ready", "Ready.", true},
        {WORKSPACE_DOCKER, false, "docker", "unavailable",
         "Install and start Docker Desktop with its Linux containers backend, then check again.",
         true},
        {WORKSPACE_WSL_CONTAINER, true, "wsl.container", "ready", "Ready.", false},
        {WORKSPACE_WSL_CONTAINER, false, "wsl.container", "unavailable",
         "Install or update WSL, then check again. WSL containers requires WSL 2.9.3 or later.",
         false},
    };
    for (const auto& c : cases) {
        ValuePtr provider(winctr_provider_summary(c.kind, c.available));
        ASSERT_TRUE(provider);
        EXPECT_EQ(text(provider.get(), "id"), c.id);
        EXPECT_EQ(flag(provider.get(), "isAvailable"), c.available);
        EXPECT_EQ(text(provider.get(), "status"), c.status);
        EXPECT_EQ(text(provider.get(), "detail"), c.detail);
        EXPECT_EQ(text(provider.get(), "defaultBaseImage"), "debian:trixie");
        EXPECT_EQ(text(provider.get(), "isolationName"), "Linux containers");
        EXPECT_FALSE(text(provider.get(), "setupURL").empty());
        const ValueNode* capabilities = value_object_get(provider.get(), "capabilities");
        ASSERT_TRUE(capabilities);
        EXPECT_FALSE(flag(capabilities, "supportsLiveMounts"));
        EXPECT_TRUE(flag(capabilities, "supportsStorageCleanup"));
        EXPECT_EQ(flag(capabilities, "supportsResourceUpdates"), c.resource_updates);
    }
}

TEST(SnapshotDocuments, ContainerStateFollowsTransientStateThenRuntime) {
    ValuePtr rebuilding(value_new_object());
    value_object_set_text(rebuilding.get(), "transientState", "rebuilding");
    ValuePtr cleared(value_new_object());
    value_object_set_text(cleared.get(), "transientState", "");
    // The order of precedence is a transient state that is not empty, then availability, then the
    // running flag. So "rebuilding" shows even with the runtime unavailable, an empty transient
    // state counts as none, and a view marked running under an unavailable runtime shows
    // "unavailable".
    const struct {
        const ValueNode* state;
        bool running;
        bool available;
        const char* shown;
    } cases[] = {
        {rebuilding.get(), false, false, "rebuilding"},
        {rebuilding.get(), true, true, "rebuilding"},
        {cleared.get(), true, true, "running"},
        {nullptr, false, true, "stopped"},
        {nullptr, true, false, "unavailable"},
    };
    for (const auto& c : cases) {
        WorkspaceView view;
        view.id = "0f8e2a4c-1111-4222-8333-944455556666";
        view.state = c.state;
        view.running = c.running;
        ValuePtr summary(winctr_container_summary(view, c.available));
        ASSERT_TRUE(summary);
        EXPECT_EQ(text(summary.get(), "state"), c.shown);
    }
}

TEST(SnapshotDocuments, ManagedDockerContainerSummary) {
    ValuePtr apps = apps_fixture();
    // The kind and the user stay at their defaults; the checks below expect these to come out as
    // "docker" and "root".
    WorkspaceView view;
    view.id = "0f8e2a4c-1111-4222-8333-944455556666";
    view.name = "Build box";
    view.managed = true;
    view.owns_build_context = true;
    view.build_context_path = R"(C:\Users\me\AppData\Local\QuernHaven\containers\x\BuildContext)";
    view.cpus = 4;
    view.memory_mb = 8192;
    view.runtime_id = "4c1b";
    view.apps = apps.get();
    // Both passes share one apps array, with the stopped pass first: if that summary cleared the
    // flags in the array itself instead of in its own document, the running pass would be handed
    // cleared flags.
    for (bool running : {false, true}) {
        view.running = running;
        ValuePtr summary(winctr_container_summary(view, true));
        ASSERT_TRUE(summary);
        const ValueNode* s = summary.get();
        // The command is built from runtime_id, not from the view's id or name, and is the same
        // for a stopped container.
        EXPECT_EQ(text(s, "shellCommand"), "docker exec -it 4c1b /bin/sh");
        EXPECT_EQ(text(s, "runtimeKind"), "docker");
        EXPECT_EQ(text(s, "managementKind"), "managed");
        EXPECT_EQ(text(s, "userName"), "root");
        EXPECT_EQ(text(s, "buildContextPath"), view.build_context_path);
        EXPECT_TRUE(flag(s, "ownsBuildContext"));
        EXPECT_FALSE(flag(s, "selfModifying"));
        EXPECT_EQ(value_object_get_u32(s, "memoryInMB"), 8192u);
        const ValueNode* runtime = value_object_get(s, "runtime");
        EXPECT_EQ(text(runtime, "isolationKind"), "container");
        EXPECT_EQ(text(runtime, "operatingSystemName"), "Linux");
        const ValueNode* support = value_object_get(s, "quernHavenSupport");
        // Known apps are enough for "available", even in the stopped pass.
        EXPECT_EQ(text(support, "status"), "available");
        const ValueNode* shown = value_object_get(s, "apps");
        ASSERT_EQ(value_count(shown), 2u);
        for (uint64_t i = 0; i < 2; ++i) {
            // The fixture says true for both apps, so a stopped container has to turn the flag to
            // false.
            EXPECT_EQ(flag(value_array_at(shown, i), "isRunning"), running);
        }
        EXPECT_EQ(value_count(value_object_get(s, "commands")), 0u);
    }
}

TEST(SnapshotDocuments, SupportStatusWithoutApps) {
    // No apps are set in these views. A running container without them is "missing" support, but a
    // stopped one is "unknown", as it cannot be asked. A distribution is "unknown" either way, and
    // only the detail tells the two cases apart.
    const struct {
        int kind;
        bool running;
        const char* status;
        const char* detail;
    } cases[] = {
        {WORKSPACE_WSL_CONTAINER, true, "missing",
         "This image does not have a running Quern Haven service manager."},
        {WORKSPACE_WSL_CONTAINER, false, "unknown", "Start this container to discover its apps."},
        {WORKSPACE_WSL_DISTRIBUTION, true, "unknown",
         "Quern Haven support is not responding in this distribution."},
        {WORKSPACE_WSL_DISTRIBUTION, false, "unknown",
         "Start this distribution to discover its apps."},
    };
    for (const auto& c : cases) {
        WorkspaceView view;
        view.kind = c.kind;
        view.running = c.running;
        view.runtime_id = "ab";
        ValuePtr summary(c.kind == WORKSPACE_WSL_DISTRIBUTION
                             ? winctr_distribution_summary(view)
                             : winctr_container_summary(view, true));
        ASSERT_TRUE(summary);
        const ValueNode* support = value_object_get(summary.get(), "quernHavenSupport");
        EXPECT_EQ(text(support, "status"), c.status);
        EXPECT_EQ(text(support, "detail"), c.detail);
        if (c.kind == WORKSPACE_WSL_CONTAINER) {
            EXPECT_EQ(text(summary.get(), "shellCommand"), "wslc exec -it ab /bin/sh");
            EXPECT_EQ(text(value_object_get(summary.get(), "runtime"), "isolationKind"),
                      "wslContainer");
            // Without a build context path the key is left out altogether, not written as an empty
            // string.
            EXPECT_EQ(value_object_get(summary.get(), "buildContextPath"), nullptr);
        }
    }
}

TEST(SnapshotDocuments, DistributionSummary) {
    ValuePtr apps = apps_fixture();
    // The running flag is not set, which is why the state below is "stopped".
    WorkspaceView view;
    view.kind = WORKSPACE_WSL_DISTRIBUTION;
    view.id = "6b2f3c1e-0000-4000-8000-000000000001";
    view.name = "Debian";
    view.user = "alex";
    view.apps = apps.get();
    ValuePtr summary(winctr_distribution_summary(view));
    ASSERT_TRUE(summary);
    const ValueNode* s = summary.get();
    EXPECT_EQ(text(s, "state"), "stopped");
    EXPECT_EQ(text(s, "runtimeKind"), "wsl");
    EXPECT_EQ(text(s, "userName"), "alex");
    // The field is present but empty here, unlike a stopped container's, which still carries its
    // command.
    EXPECT_EQ(text(s, "shellCommand"), "");
    EXPECT_EQ(value_object_get_u32(s, "cpus"), 0u);
    EXPECT_EQ(text(value_object_get(s, "runtime"), "providerName"), "WSL");
    EXPECT_TRUE(flag(value_object_get(s, "capabilities"), "supportsApps"));
    // The count pins supportsApps as the sole capability, so adding another one means changing
    // this line.
    EXPECT_EQ(value_count(value_object_get(s, "capabilities")), 1u);
    // A distribution's apps are shown as read.
    EXPECT_TRUE(flag(value_array_at(value_object_get(s, "apps"), 0), "isRunning"));
}

} // namespace
