// The containers' endpoint-names text from snapshot workspaces: running apps only, three TCP
// records for a published port, and nothing for an entry that would break the file's lines.
#include "common/value_tree.h"
#include "daemon/quernssh_container_endpoints.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

// The length comes from strlen, so the terminating NUL is not part of the value and "" makes an
// empty string node.
ValueNode* text(const char* s) {
    return value_new_data(ValueKind::String, s, std::strlen(s));
}

// A port of 0 or a null socket leaves its key out of the object instead of storing an empty value,
// which is how "none" ends up with no address at all.
ValueNode* app(const char* service, const char* display, bool running, int64_t port,
               const char* socket) {
    ValueNode* a = value_new_object();
    value_object_set(a, "serviceID", text(service));
    value_object_set(a, "displayName", text(display));
    value_object_set_bool(a, "isRunning", running);
    if (port) value_object_set_int(a, "publishedPort", port);
    if (socket) value_object_set(a, "externalSocketPath", text(socket));
    return a;
}

// Apps are pushed in the order of the list, and the exact-text comparison in the tests depends on
// that order.
ValueNode* workspace(const char* id, const char* name, std::initializer_list<ValueNode*> apps) {
    ValueNode* w = value_new_object();
    value_object_set(w, "id", text(id));
    value_object_set(w, "name", text(name));
    ValueNode* list = value_new_array();
    for (ValueNode* a : apps)
        value_array_push(list, a);
    value_object_set(w, "apps", list);
    return w;
}

} // namespace

TEST(ContainerEndpointNames, RunningAppsOfEveryWorkspace) {
    ValuePtr workspaces(value_new_array());
    // One app for each rule: a published port, a stopped app, an empty display name that falls
    // back to the serviceID "shell", a line feed in the name, and a running app with no address.
    value_array_push(workspaces.get(),
                     workspace("11111111-2222-4333-8444-555555555555", "Demo",
                               {app("web", "Web", true, 8080, nullptr),
                                app("db", "Database", false, 5432, nullptr),
                                app("shell", "", true, 0, "/run/user/1000/shell.sock"),
                                app("evil", "Line\nbreak", true, 9090, nullptr),
                                app("none", "Nowhere", true, 0, nullptr)}));
    // An empty workspace id drops its apps, although "x" is running and has a port.
    value_array_push(workspaces.get(), workspace("", "No id", {app("x", "X", true, 1, nullptr)}));
    // The line feed is in the workspace name here, so "y" is left out although its own name is
    // fine.
    value_array_push(workspaces.get(), workspace("22222222-2222-4333-8444-555555555555",
                                                 "Bad\ngroup", {app("y", "Y", true, 2, nullptr)}));
    // Each record is three lines: the address, the workspace name and the app name.
    EXPECT_EQ(sshpub_containers_text(workspaces.get()),
              "quernssh-endpoints-v2\n"
              "tcp localhost 8080\nDemo\nWeb\n"
              "tcp 127.0.0.1 8080\nDemo\nWeb\n"
              "tcp ::1 8080\nDemo\nWeb\n"
              "unix /run/user/1000/shell.sock\nDemo\nshell\n");
}

TEST(ContainerEndpointNames, NoWorkspacesGiveTheHeaderOnly) {
    ValuePtr workspaces(value_new_array());
    EXPECT_EQ(sshpub_containers_text(workspaces.get()), "quernssh-endpoints-v2\n");
    // A null list is accepted and gives the same text as an empty one.
    EXPECT_EQ(sshpub_containers_text(nullptr), "quernssh-endpoints-v2\n");
}
