// Backend queries: status words of portable and systemd units, service kinds, display labels,
// unit and log lookups, and the identifiers derived from names.
#include "common/registry_frontend.h"
#include "daemon/backend_recipes.h"
#include "daemon/backend_status.h"
#include "daemon/daemon_settings.h"
#include "daemon/service_manager.h"
#include "daemon/systemd_units.h"
#include "tests/common/temp_folder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

namespace {

// Feeds backend rows and small registry models to the status, kind, label, unit and log queries
// and compares the words they return. Portable units are asked of a real service manager, while
// systemd units are answered from a table that the test fills itself. Both paths depend on the
// shared daemon settings, so the tests save the setting they change and put it back at the end.
// The remaining tests need neither and work on values in memory.
BackendRow row_of(const char* id, const char* unit, const char* file) {
    BackendRow row;
    row.service_id = id;
    row.unit_name = unit;
    row.unit_path = file;
    return row;
}

// Wraps the two fixed-size output buffers. The status is returned as a string, because the buffer
// ends with the call; the resolved scope is copied out only if the caller asks for it.
std::string status_of(const BackendRow& row, const char* scope, std::string* scope_text = nullptr) {
    char scope_out[BACKEND_SCOPE_SIZE], status[BACKEND_STATUS_SIZE];
    app_backend_status(row, scope, scope_out, status);
    if (scope_text) *scope_text = scope_out;
    return status;
}

TEST(BackendStatus, PortableUnitsTakeTheManagersState) {
    TempFolder temp;
    std::string folder = temp.file("services");
    std::filesystem::create_directory(folder);
    // Start=socket with a socket section makes a unit that the manager listens for without running
    // the program, which is reported as "available". The idle unit has neither and stays
    // "stopped". Both files are closed at the end of their statements, before the manager starts
    // on the folder.
    std::ofstream(folder + "/listening.quernservice")
        << "[Service]\nFormat=1\nExecutable=/bin/true\nStart=socket\n\n[Socket.http]\nPath="
        << temp.file("listening.sock") << "\n";
    std::ofstream(folder + "/idle.quernservice") << "[Service]\nFormat=1\nExecutable=/bin/true\n";
    ServiceManagerConfig config;
    // The pointer belongs to `folder`, which lives until after the manager is freed.
    config.services_directory = folder.c_str();
    config.launcher_path = QH_DAEMON_PROGRAM;
    char error[512] = "";
    ServiceManager* manager = svcmgr_start(config, error, sizeof error);
    ASSERT_NE(manager, nullptr) << error;
    DaemonSettings& settings = daemon_settings();
    ServiceManager* saved = settings.service_manager;
    // The status query finds its manager through the settings, so the test's own has to be put
    // there first.
    settings.service_manager = manager;
    // A portable file the manager doesn't know, a row with no unit and no file, and a launchd file
    // all give "unknown", not an error.
    struct Case {
        BackendRow row;
        const char* status;
    } cases[] = {
        {row_of("a", "", (folder + "/listening.quernservice").c_str()), "available"},
        {row_of("b", "", (folder + "/idle.quernservice").c_str()), "stopped"},
        {row_of("c", "", (folder + "/absent.quernservice").c_str()), "unknown"},
        {row_of("d", "", ""), "unknown"},
        {row_of("e", "", "/Library/LaunchAgents/e.plist"), "unknown"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(status_of(c.row, "user"), c.status) << c.row.service_id;
    // Restored before the manager is freed, so the settings don't hold a pointer to a freed
    // object.
    settings.service_manager = saved;
    svcmgr_free(manager);
}

// The unit-state table as the watcher would fill it; the internal-manager setting keeps the
// query from polling systemctl over it.
TEST(BackendStatus, SystemdUnitsAndScopes) {
    DaemonSettings& settings = daemon_settings();
    bool internal = settings.internal_manager;
    settings.internal_manager = true;
    UnitStateRow rows[3];
    const char* table[][2] = {
        {"web.service", "inactive"}, {"web.socket", "active"}, {"up.service", "active"}};
    for (int i = 0; i < 3; i++) {
        std::snprintf(rows[i].unit, sizeof rows[i].unit, "%s", table[i][0]);
        std::snprintf(rows[i].active_state, sizeof rows[i].active_state, "%s", table[i][1]);
    }
    // The user table gets all three rows, the system table only the last, up.service. The same
    // unit name can therefore give different answers in the two scopes.
    systemd_store_unit_states("user", rows, 3);
    systemd_store_unit_states("system", rows + 2, 1);
    // web.service is inactive, but its socket is active, so it counts as "available" in the user
    // scope. The system table has neither, which gives "stopped". A systemd unit missing from the
    // table is thus "stopped", unlike a missing portable file, which is "unknown". Without a named
    // scope the query settles on "user".
    struct Case {
        const char *unit, *scope, *scope_text, *status;
    } cases[] = {
        {"web.service", "", "user", "available"},
        {"web.service", "user", "user", "available"},
        {"web.service", "system", "system", "stopped"},
        {"up.service", "system", "system", "running"},
        {"gone.service", "user", "user", "stopped"},
    };
    for (const Case& c : cases) {
        std::string scope_text;
        EXPECT_EQ(status_of(row_of("x", c.unit, ""), c.scope, &scope_text), c.status) << c.unit;
        EXPECT_EQ(scope_text, c.scope_text);
    }
    // Storing zero rows empties the process-wide tables again, so that later tests don't see these
    // units.
    systemd_store_unit_states("user", rows, 0);
    systemd_store_unit_states("system", rows, 0);
    settings.internal_manager = internal;
}

TEST(BackendStatus, ServiceKinds) {
    // The unit name marks a systemd service, while the file tells portable and launchd services
    // apart. A row with neither has no kind, so callers can't assume that one flag is set.
    struct Case {
        const char *unit, *file;
        bool launchd, systemd, portable;
    } cases[] = {
        {"a.service", "", false, true, false},
        {"", "/s/a.quernservice", false, false, true},
        {"", "/Library/LaunchAgents/a.plist", true, false, false},
        {"", "", false, false, false},
    };
    for (const Case& c : cases) {
        BackendServiceKinds kinds = app_backend_service_kinds(row_of("x", c.unit, c.file));
        EXPECT_EQ(kinds.launchd, c.launchd) << c.unit << c.file;
        EXPECT_EQ(kinds.systemd, c.systemd) << c.unit << c.file;
        EXPECT_EQ(kinds.portable, c.portable) << c.unit << c.file;
    }
}

TEST(BackendStatus, LabelsUnitsAndLogs) {
    // The model is built in memory and not saved, since these queries take the model as an
    // argument.
    RegistryModel model;
    ASSERT_TRUE(registry_backend_upsert(model, "nameless", "", "nameless.service", "", true));
    ASSERT_TRUE(registry_backend_upsert(model, "named", "Named App", "bad unit", "", true));
    ASSERT_TRUE(registry_backend_upsert(model, "bare", "", "", "", false));
    for (const char* name : {"A", "B"})
        ASSERT_TRUE(registry_frontend_upsert(model, (std::string("nameless:") + name).c_str(),
                                             "nameless", name, 1, 1, 0, "127.0.0.1", 80, "/", "",
                                             "", false));
    // The log of "named" stands between the two of "nameless", so index 1 gives two.log only if
    // the other backend's log is skipped in the count.
    ASSERT_TRUE(registry_log_path_set(model, "/l/one.log", "nameless"));
    ASSERT_TRUE(registry_log_path_set(model, "/l/other.log", "named"));
    ASSERT_TRUE(registry_log_path_set(model, "/l/two.log", "nameless"));

    char label[BACKEND_LABEL_SIZE];
    // The label falls back in steps: the display name, then the frontend names joined with ", ",
    // then the id. An id that isn't in the model is returned as it is.
    const char* labels[][2] = {
        {"nameless", "A, B"}, {"named", "Named App"}, {"bare", "bare"}, {"unknown", "unknown"}};
    for (auto& c : labels) {
        app_backend_display_label(model, c[0], label);
        EXPECT_STREQ(label, c[1]);
    }
    char unit[BACKEND_UNIT_SIZE], scope[BACKEND_SCOPE_SIZE];
    ASSERT_TRUE(app_backend_unit_of(model, "nameless", unit, scope, ""));
    EXPECT_STREQ(unit, "nameless.service");
    EXPECT_STREQ(scope, "user");
    ASSERT_TRUE(app_backend_unit_of(model, "nameless", unit, scope, "system"));
    EXPECT_STREQ(scope, "system");
    // "bad unit" is refused for its space, even though the row exists. "bare" has no unit to
    // return.
    EXPECT_FALSE(app_backend_unit_of(model, "named", unit, scope, "user")) << "invalid unit name";
    EXPECT_FALSE(app_backend_unit_of(model, "bare", unit, scope, "user"));

    char log[BACKEND_LOG_PATH_SIZE];
    // A negative index gives the first log, as 0 does. Index 2 is past the two logs of this
    // backend and gives false, after which the buffer is not looked at.
    struct Case {
        int index;
        const char* path;
    } logs[] = {{-3, "/l/one.log"}, {0, "/l/one.log"}, {1, "/l/two.log"}, {2, nullptr}};
    for (const Case& c : logs) {
        bool found = app_backend_log_path(model, "nameless", c.index, log);
        EXPECT_EQ(found, c.path != nullptr) << c.index;
        if (found) EXPECT_STREQ(log, c.path);
    }
}

TEST(BackendRecipes, IdentifiersFromNames) {
    // A run of characters outside letters, digits, dot, underscore and hyphen becomes one hyphen,
    // and none is left at the end: the six characters between a and b give "a-b". The é and the
    // space after it also form one run. If nothing usable remains, the result is "backend".
    const char* cases[][2] = {
        {"Hello World!", "Hello-World"},
        {"My Service", "My-Service"},
        {"a  //  b", "a-b"},
        {"", "backend"},
        {"!!!", "backend"},
        {"keep.dots_and-Case", "keep.dots_and-Case"},
        {"café au lait", "caf-au-lait"},
    };
    for (auto& c : cases)
        EXPECT_EQ(app_identifier_from_name(c[0]), c[1]) << c[0];
    // Long names are cut to 255 characters and not refused.
    EXPECT_EQ(app_identifier_from_name(std::string(300, 'x').c_str()), std::string(255, 'x'));
}

} // namespace
