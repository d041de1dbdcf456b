// A container app end to end on the real rootless engine: our daemon runs inside a plain
// container under its internal manager with one registered service; startApp and stopApp reach
// it through route 3, and the next app list shows the service running or stopped.
#include "common/value_tree.h"
#include "containers/container_operations.h"
#include "containers/container_request.h"
#include "daemon/container_apps.h"
#include "daemon/container_host_linux.h"
#include "tests/daemon/container_engine_side.h"
#include "tests/daemon/relay_loop.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace container_engine_side;

// startApp, stopApp or restartApp of `service`: true when the daemon inside accepted it.
bool app_operation(bool (*operation)(ContainerOperationCall&), ContainerRecord& record,
                   const char* service, std::string& message) {
    ValuePtr arguments(value_new_object());
    value_object_set(arguments.get(), "serviceID",
                     value_new_data(ValueKind::String, service, std::strlen(service)));
    ContainerRequest request;
    request.arguments = arguments.get();
    ValuePtr result(value_new_object());
    ByteBuffer error;
    ContainerOperationCall call{
        nullptr, &linux_container_host(), nullptr, &request, &record, result.get(), &error, nullptr,
        false};
    bool ok = operation(call);
    message.assign(error.c_str(), error.length);
    return ok;
}

// The isRunning flag of `service` in the container's app list: "running", "stopped" or why
// there is none.
std::string listed_state(const ContainerRecord& record, const char* service) {
    ValuePtr apps(container_apps_detail_read(record));
    if (!apps) return "<no list>";
    for (uint64_t i = 0; i < value_count(apps.get()); i++) {
        const ValueNode* app = value_array_at(apps.get(), i);
        ValueText id(value_object_get_string(app, "serviceID"));
        if (!id || std::strcmp(id.get(), service) != 0) continue;
        const ValueNode* running = value_object_get(app, "isRunning");
        if (!running || running->kind != ValueKind::Bool) return "<no isRunning>";
        return running->flag ? "running" : "stopped";
    }
    return "<absent>";
}

TEST(ControlContainerEngine, StartAppAndStopAppTurnAServiceInsideOnAndOff) {
    EngineSide side;
    std::string reason, image, log;
    if (!side.open(reason)) GTEST_SKIP() << reason;
    ASSERT_TRUE(side.image("", image, log)) << log;
    std::string name = docker_unique_name("qh-control-apps");
    side.names.push_back(name);
    ASSERT_EQ(0, side.docker("run --detach --name " + name + " " + image + " sleep 600", &log))
        << log;
    std::string bin = std::string(QH_DAEMON_PROGRAM);
    bin = bin.substr(0, bin.rfind('/')) + "/container-bootstrap/bin/x86_64/";
    for (const char* program : {"quernhavend", "quernctl"})
        ASSERT_EQ(0, side.docker("cp " + shell_quoted(bin + program) + " " + name +
                                     ":/usr/local/bin/" + program,
                                 &log))
            << log;
    ASSERT_EQ(
        0, side.docker("cp " QH_UNIX_STATIC_SERVER " " + name + ":/usr/local/bin/app-server", &log))
        << log;
    // A service that waits to be asked for, and the daemon that manages it. The app list
    // counts a socket file inside as a running app, so the service takes its socket away when
    // it stops.
    const std::string unit = "/root/services/org.test.web.quernservice";
    const std::string unit_text =
        "[Service]\nFormat=1\nExecutable=/bin/sh\nArgument=-c\nArgument=trap 'rm -f "
        "/run/app/app.sock; exit 0' TERM; /usr/local/bin/app-server /run/app/app.sock 'app "
        "inside' & wait\nStart=manual\nRestart=never\n";
    ASSERT_EQ(0, side.docker("exec " + name + " sh -c " +
                                 shell_quoted("mkdir -p /run/user/0 /root/services && printf %s " +
                                              shell_quoted(unit_text) + " > " + unit),
                             &log))
        << log;
    std::string env = " --env HOME=/root --env XDG_RUNTIME_DIR=/run/user/0 --env "
                      "QUERNHAVEND_API_SOCKET=/run/user/0/quernhavend-api ";
    ASSERT_EQ(0, side.docker("exec --detach" + env + name +
                             " /usr/local/bin/quernhavend --service-manager internal "
                             "--services-dir /root/services"));
    ASSERT_TRUE(eventually(
        [&] { return side.docker("exec " + name + " test -S /run/user/0/quernhavend-api") == 0; },
        15000));
    ASSERT_EQ(0, side.docker("exec" + env + name +
                                 " quernctl backend upsert --backend org.test.web --name Web "
                                 "--service-file " +
                                 unit,
                             &log))
        << log;
    ASSERT_EQ(0, side.docker("exec" + env + name +
                                 " quernctl app upsert --backend org.test.web --frontend-id web "
                                 "--name Web --socket-path /run/app/app.sock --icon-path /",
                             &log))
        << log;

    RelayLoop loop;
    loop.start();
    Record record(new_id(), name);
    ASSERT_EQ(listed_state(record.record, "org.test.web"), "stopped");
    EXPECT_NE(0, side.docker("exec " + name + " test -S /run/app/app.sock"));

    std::string message;
    ASSERT_TRUE(app_operation(container_op_start_app, record.record, "org.test.web", message))
        << message;
    EXPECT_TRUE(eventually(
        [&] { return side.docker("exec " + name + " test -S /run/app/app.sock") == 0; }, 10000));
    EXPECT_TRUE(
        eventually([&] { return listed_state(record.record, "org.test.web") == "running"; }, 10000))
        << listed_state(record.record, "org.test.web");

    ASSERT_TRUE(app_operation(container_op_stop_app, record.record, "org.test.web", message))
        << message;
    EXPECT_TRUE(
        eventually([&] { return listed_state(record.record, "org.test.web") == "stopped"; }, 10000))
        << listed_state(record.record, "org.test.web");
    std::string processes;
    ASSERT_EQ(0, side.docker("exec " + name + " ps", &processes));
    // A stopped service may linger as a zombie ("[app-server]") until its parent reaps it; only
    // a live one counts.
    bool live = false;
    for (size_t at = processes.find("app-server"); at != std::string::npos;
         at = processes.find("app-server", at + 1))
        live = live || at == 0 || processes[at - 1] != '[';
    EXPECT_FALSE(live) << processes;

    // An app the daemon inside does not manage is refused with its message.
    EXPECT_FALSE(app_operation(container_op_start_app, record.record, "org.test.none", message));
    EXPECT_EQ(message, "This backend does not have a registered service-manager entry.");
    ctrhost_container_stopped_linux(nullptr, record.record.id);
}

} // namespace
