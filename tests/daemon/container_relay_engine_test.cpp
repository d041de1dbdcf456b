// Container sockets on the real rootless engine: a container without the bridge gets it
// installed, an app socket inside becomes a host socket that curl reaches, a stop takes the
// relay away; and the wait after a start, for a shell entry point and for an init whose
// daemon never comes up.
#include "common/value_tree.h"
#include "containers/container_record.h"
#include "daemon/container_apps.h"
#include "daemon/container_bridge_install.h"
#include "daemon/container_daemon_call.h"
#include "daemon/container_relay.h"
#include "daemon/docker_provider.h"
#include "tests/daemon/container_engine_side.h"
#include "tests/daemon/relay_loop.h"
#include "tests/support/docker_engine_posix.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace container_engine_side;

// Checks relays against containers started through a real engine, and skips when none can be used.
// The tests share one pattern: build an image, run a uniquely named container, start programs in
// it, and poll until their sockets exist. A relay loop on its own thread must be running before a
// relay is asked for, and a record ties a fresh identifier to the container's name. Requests then
// go through the host socket with curl, and reporting the container as stopped takes the relays
// down again. One test needs no relay and measures the wait after a start instead.
TEST(ContainerRelayEngine, MissingBridgeIsInstalledAndAnAppSocketIsReachedFromTheHost) {
    EngineSide side;
    std::string reason, image, log;
    if (!side.open(reason)) GTEST_SKIP() << reason;
    ASSERT_TRUE(side.image("", image, log)) << log;
    std::string name = docker_unique_name("qh-sockets");
    side.names.push_back(name);
    ASSERT_EQ(0, side.docker("run --detach --name " + name + " " + image + " sleep 600", &log))
        << log;
    ASSERT_EQ(
        0, side.docker("cp " QH_UNIX_STATIC_SERVER " " + name + ":/usr/local/bin/app-server", &log))
        << log;
    const char* socket = "/run/app/app.sock";
    ASSERT_EQ(0, side.docker("exec --detach " + name +
                             " /usr/local/bin/app-server /run/app/app.sock 'hello from inside'"));
    // A detached exec returns before the server has bound its socket, so the test polls for the
    // file instead of trusting the exit status above.
    ASSERT_TRUE(eventually(
        [&] { return side.docker("exec " + name + " test -S /run/app/app.sock") == 0; }, 10000));
    std::string version;
    // The bridge must be absent here; otherwise the version check after the relay call would not
    // show that the call installed it.
    EXPECT_NE(0, side.docker("exec " + name + " /usr/local/bin/quernhaven-socket-bridge --version",
                             &version));

    RelayLoop loop;
    loop.start();
    Record record(new_id(), name);
    ByteBuffer error;
    char* host_path = container_socket_relay_ensure(record.record, socket, &error);
    ASSERT_NE(nullptr, host_path) << error.c_str();
    // The returned path is a C string the caller must free, so it is copied first and released at
    // once.
    std::string host = host_path;
    std::free(host_path);

    EXPECT_EQ(0, side.docker("exec " + name + " /usr/local/bin/quernhaven-socket-bridge --version",
                             &version));
    EXPECT_EQ("quernhaven-socket-bridge 1\n", version);
    struct stat info {};
    // lstat looks at the path itself, so a symbolic link to a socket would fail the type check.
    // The mask 0777 drops the type bits and leaves the permissions: owner only.
    ASSERT_EQ(0, lstat(host.c_str(), &info));
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(0600u, info.st_mode & 0777);
    ASSERT_EQ(0, stat(container_relay_folder(record.record.id).c_str(), &info));
    EXPECT_EQ(0700u, info.st_mode & 0777);

    std::string page;
    // popen hands the line to a shell, so the path is quoted. The time limit makes a relay that
    // never answers fail the test instead of hanging it.
    FILE* curl =
        popen(("curl --silent --max-time 20 --unix-socket " + shell_quoted(host) + " http://app/")
                  .c_str(),
              "r");
    ASSERT_NE(nullptr, curl);
    char piece[4096];
    for (size_t n; (n = fread(piece, 1, sizeof piece, curl)) > 0;)
        page.append(piece, n);
    // pclose waits for curl and returns its status, so 0 here means the transfer itself succeeded,
    // not just that some bytes came.
    EXPECT_EQ(0, pclose(curl));
    EXPECT_EQ("hello from inside", page);

    // A second call finds the relay active; the allowlist holds the line once.
    char* again = container_socket_relay_ensure(record.record, socket, &error);
    ASSERT_NE(nullptr, again) << error.c_str();
    EXPECT_EQ(host, again);
    std::free(again);
    std::string count;
    // grep -x matches whole lines and -c counts them, so a second entry for the same socket would
    // print 2.
    side.docker("exec " + name + " grep -c -x /run/app/app.sock /etc/quernssh/http-unix.allow",
                &count);
    EXPECT_EQ("1\n", count);

    // Stopping the container's relays removes them and their host sockets.
    ctrhost_container_stopped_linux(nullptr, record.record.id);
    // The relay is taken down on the loop's thread, so the test polls for up to five seconds
    // before it checks that the socket file is gone.
    EXPECT_TRUE(eventually([&] { return !relay_path_active(host.c_str()); }, 5000));
    EXPECT_NE(0, lstat(host.c_str(), &info));
}

// Both containers stay up on a sleep, so the two results differ by entry point and not by a
// container that exited. The second image has an init at the expected path that prints one line
// and starts no daemon.
TEST(ContainerRelayEngine, StartWaitEndsAtOnceForAShellAndFailsForADaemonThatNeverListens) {
    EngineSide side;
    std::string reason, plain, managed, log;
    if (!side.open(reason)) GTEST_SKIP() << reason;
    ASSERT_TRUE(side.image("", plain, log)) << log;
    // Two levels of escapes meet here: a doubled backslash leaves \n for printf to turn into a
    // line of the script, while a single one ends a line of the Dockerfile.
    ASSERT_TRUE(side.image("RUN printf '#!/bin/sh\\necho init started, no daemon here\\n"
                           "exec sleep 600\\n' > /usr/local/bin/quernhaven-container-init && "
                           "chmod 0755 /usr/local/bin/quernhaven-container-init\n"
                           "ENTRYPOINT [\"/usr/local/bin/quernhaven-container-init\"]\n",
                           managed, log))
        << log;
    std::string shell = docker_unique_name("qh-sockets-shell");
    std::string init = docker_unique_name("qh-sockets-init");
    side.names = {shell, init};
    ASSERT_EQ(0, side.docker("run --detach --name " + shell + " " + plain + " sleep 600", &log))
        << log;
    ASSERT_EQ(0, side.docker("run --detach --name " + init + " " + managed, &log)) << log;

    ByteBuffer out;
    auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE(provider_wait_started_linux(nullptr, shell.c_str(), &out)) << out.c_str();
    // The upper bound shows that a plain command is not made to sit out the daemon wait.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));

    began = std::chrono::steady_clock::now();
    EXPECT_FALSE(provider_wait_started_linux(nullptr, init.c_str(), &out));
    // The lower bound shows that the wait ran its course rather than giving up at the first failed
    // try.
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::seconds(14));
    std::string text(out.c_str(), out.length);
    // rfind from position 0 tests for a prefix. The buffer also served the first call, so text
    // left over from that call would fail this check. The container's own output must follow, as
    // it tells the user why the start failed.
    EXPECT_EQ(0u, text.rfind("Container startup failed.\n", 0)) << text;
    EXPECT_NE(std::string::npos, text.find("init started, no daemon here")) << text;
}

// Here a daemon runs inside the container too, so the host side reads that daemon's app list and
// makes a relay for the app's socket.
TEST(ContainerRelayEngine, DaemonInsideAnswersAndItsAppGetsAHostAddress) {
    EngineSide side;
    std::string reason, image, log;
    if (!side.open(reason)) GTEST_SKIP() << reason;
    ASSERT_TRUE(side.image("", image, log)) << log;
    std::string name = docker_unique_name("qh-sockets-apps");
    side.names.push_back(name);
    ASSERT_EQ(0, side.docker("run --detach --name " + name + " " + image + " sleep 600", &log))
        << log;
    std::string bin = std::string(QH_DAEMON_PROGRAM);
    // Cuts the program's own name off and goes on from its folder: /b/quernhavend gives
    // /b/container-bootstrap/bin/x86_64/. The programs copied in are therefore x86_64 ones.
    bin = bin.substr(0, bin.rfind('/')) + "/container-bootstrap/bin/x86_64/";
    for (const char* program : {"quernhavend", "quernctl"})
        ASSERT_EQ(0, side.docker("cp " + shell_quoted(bin + program) + " " + name +
                                     ":/usr/local/bin/" + program,
                                 &log))
            << log;
    ASSERT_EQ(
        0, side.docker("cp " QH_UNIX_STATIC_SERVER " " + name + ":/usr/local/bin/app-server", &log))
        << log;
    // The spaces at both ends let this be joined directly between exec and the container's name.
    // The daemon and each quernctl call get the same socket path, or they would not meet.
    std::string env = " --env HOME=/root --env XDG_RUNTIME_DIR=/run/user/0 --env "
                      "QUERNHAVEND_API_SOCKET=/run/user/0/quernhavend-api ";
    ASSERT_EQ(0, side.docker("exec " + name + " mkdir -p /run/user/0"));
    ASSERT_EQ(0, side.docker("exec --detach" + env + name + " /usr/local/bin/quernhavend"));
    ASSERT_EQ(0, side.docker("exec --detach " + name +
                             " /usr/local/bin/app-server /run/app/app.sock 'app inside'"));
    // Both programs were started detached. The registrations below need the daemon's socket, and
    // the app's own socket must be there before it can be reached.
    ASSERT_TRUE(eventually(
        [&] {
            return side.docker("exec " + name + " test -S /run/user/0/quernhavend-api") == 0 &&
                   side.docker("exec " + name + " test -S /run/app/app.sock") == 0;
        },
        15000));
    // The backend is entered first because the app entry that follows refers to it by identifier.
    ASSERT_EQ(0, side.docker("exec" + env + name +
                                 " quernctl backend upsert --backend org.test.web --name Web",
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
    uint32_t status = 0;
    ByteBuffer body, error;
    ASSERT_TRUE(container_daemon_call(record.record, 1, "", nullptr, 0, &status, &body, &error))
        << error.c_str();
    EXPECT_EQ(200u, status);
    EXPECT_GT(body.length, 11u);

    ValuePtr apps(container_apps_detail_read(record.record));
    ASSERT_NE(nullptr, apps);
    ASSERT_EQ(1u, value_count(apps.get()));
    const ValueNode* app = value_array_at(apps.get(), 0);
    ValueText service(value_object_get_string(app, "serviceID"));
    ValueText external(value_object_get_string(app, "externalSocketPath"));
    ASSERT_TRUE(service && external);
    EXPECT_STREQ("org.test.web", service.get());
    // The path is worked out again from the container's identifier and the inner socket path, so
    // the address in the app list must follow the same fixed rule.
    std::string host = container_relay_host_path(record.record.id, "/run/app/app.sock");
    EXPECT_EQ(host, external.get());
    const ValueNode* running = value_object_get(app, "isRunning");
    EXPECT_TRUE(running && running->kind == ValueKind::Bool && running->flag);
    EXPECT_EQ(nullptr, value_object_get(app, "iconData")); // "/" is no icon
    // Nothing of the container's tree came out onto the host.
    EXPECT_EQ(
        0, std::system(
               ("test -z \"$(find " + shell_quoted(side.dir + "/home") + " -type f)\"").c_str()));

    // The host address is written back into the container's registry.
    std::string listing;
    ASSERT_EQ(0, side.docker("exec" + env + name + " quernctl app list", &listing));
    // The tabs on both sides make this match a whole column, not a part of a longer path.
    EXPECT_NE(std::string::npos, listing.find("\t" + host + "\t")) << listing;

    // The app answers through that address.
    std::string page;
    FILE* curl =
        popen(("curl --silent --max-time 20 --unix-socket " + shell_quoted(host) + " http://app/")
                  .c_str(),
              "r");
    ASSERT_NE(nullptr, curl);
    char piece[4096];
    for (size_t n; (n = fread(piece, 1, sizeof piece, curl)) > 0;)
        page.append(piece, n);
    pclose(curl);
    EXPECT_EQ("app inside", page);

    // A container that is not watched shows its apps stopped and without a host address.
    ValuePtr view(container_apps_view(apps.get(), record.record, false));
    ASSERT_EQ(1u, value_count(view.get()));
    const ValueNode* shown = value_array_at(view.get(), 0);
    running = value_object_get(shown, "isRunning");
    EXPECT_TRUE(running && running->kind == ValueKind::Bool && !running->flag);
    EXPECT_EQ(nullptr, value_object_get(shown, "externalSocketPath"));
    ctrhost_container_stopped_linux(nullptr, record.record.id);
    // Waiting here lets the loop's thread finish with the relay before the loop and the record go
    // out of scope.
    EXPECT_TRUE(eventually([&] { return !relay_path_active(host.c_str()); }, 5000));
}

} // namespace
