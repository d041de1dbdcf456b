/*
 * Covers the platform-neutral half of command apps, from the submitted form to registry rows and
 * the binary reply. Form tests build an HTTP request as text, pass it through the real request
 * reader and check the form, which yields either a plan or a message. The row tests feed such
 * plans into an in-memory registry model and ask it what is taken and what counts as a command
 * app. Nothing here starts a process or touches a file.
 */
#include "common/registry_frontend.h"
#include "tests/windows/host/memory_peer.h"
#include "windows/host/command_apps.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The request as the HTTP pipe reads it: a form body and a query.
bool request_read(const std::string& query, const std::string& body, HttpRequest& request) {
    // Content-Length is computed from the body, because the reader depends on it to know where the
    // form ends.
    std::string head = "POST /api/create" + (query.empty() ? "" : "?" + query) +
                       " HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
                       "application/x-www-form-urlencoded\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n";
    MemoryPeer peer({head + body});
    auto stream = memory_stream(peer);
    return http_request_read(*stream, request);
}

struct CheckOutcome {
    bool ok;
    std::string message;
    CommandAppPlan plan;
};

// Sends the form through the same reading and decoding as a real request, so the cases write
// percent escapes such as %5C for a backslash. A refused form leaves ok false and its reason in
// message.
CheckOutcome check(const std::string& body, bool admin, const std::string& query = "") {
    HttpRequest request{};
    CheckOutcome out{};
    EXPECT_TRUE(request_read(query, body, request));
    CommandAppForm form;
    command_app_form_read(request, form);
    out.ok = command_app_form_check(form, admin, out.plan, out.message);
    http_request_free(request);
    return out;
}

// Valid as far as it goes, but without identifier and transport; tcp() and pipe() add those, so a
// case differs from a good form in one respect.
const std::string base = "name=Hello&command=echo%20hi";
std::string tcp(const std::string& id, const std::string& port) {
    return base + "&identifier=" + id + "&frontendTransport=port&port=" + port;
}
std::string pipe(const std::string& id, const std::string& path) {
    return base + "&identifier=" + id + "&frontendTransport=namedPipe&socketPath=" + path;
}

TEST(CommandAppForm, ChecksInOrderWithTheirMessages) {
    // One byte over the limit; substr(1) below drops a byte to get the longest accepted
    // identifier, 100.
    const std::string long_id(101, 'a');
    struct Case {
        const char* what;
        std::string body;
        bool admin;
        const char* message; // null: accepted
    } cases[] = {
        {"scope of the other context", tcp("demo", "80") + "&scope=system", false,
         COMMAND_MSG_SCOPE},
        {"user scope in the administrator context",
         pipe("d", "%5C%5C.%5Cpipe%5Ca.s-1-5-32-544") + "&scope=user", true, COMMAND_MSG_SCOPE},
        {"administrator app on TCP", tcp("demo", "80"), true, COMMAND_MSG_ADMIN_PIPE_ONLY},
        {"upper-case identifier", tcp("Demo", "80"), false, COMMAND_MSG_ID_CHARS},
        {"identifier of 101 bytes", tcp(long_id, "80"), false, COMMAND_MSG_FIELDS},
        {"identifier of 100 bytes", tcp(long_id.substr(1), "80"), false, nullptr},
        {"no name", "identifier=demo&command=x&frontendTransport=port&port=80", false,
         COMMAND_MSG_FIELDS},
        {"empty command", "name=a&identifier=demo&command=&frontendTransport=port&port=80", false,
         COMMAND_MSG_FIELDS},
        {"six-digit port with a leading zero", tcp("demo", "065535"), false, COMMAND_MSG_PORT},
        {"port 0", tcp("demo", "0"), false, COMMAND_MSG_PORT},
        {"port 65536", tcp("demo", "65536"), false, COMMAND_MSG_PORT},
        {"port 65535", tcp("demo", "65535"), false, nullptr},
        {"port with a sign", tcp("demo", "%2B80"), false, COMMAND_MSG_PORT},
        {"no transport", base + "&identifier=demo&port=80", false, COMMAND_MSG_TRANSPORT},
        {"pipe prefix in upper case", pipe("demo", "%5C%5C.%5CPIPE%5Cmy-app_1.x"), false, nullptr},
        {"pipe name with a space", pipe("demo", "%5C%5C.%5Cpipe%5Cmy%20app"), false,
         COMMAND_MSG_PIPE_CHARS},
        {"pipe prefix alone", pipe("demo", "%5C%5C.%5Cpipe%5C"), false, COMMAND_MSG_FIELDS},
        {"pipe name with a backslash", pipe("demo", "%5C%5C.%5Cpipe%5Ca%5Cb"), false,
         COMMAND_MSG_FIELDS},
        {"pipe of 111 bytes", pipe("demo", "%5C%5C.%5Cpipe%5C" + std::string(102, 'p')), false,
         COMMAND_MSG_FIELDS},
        {"administrator pipe in the user's context",
         pipe("demo", "%5C%5C.%5Cpipe%5Cdemo.S-1-5-32-544"), false, COMMAND_MSG_PIPE_ADMIN_ONLY},
        {"administrator context on a user pipe", pipe("demo", "%5C%5C.%5Cpipe%5Cdemo"), true,
         COMMAND_MSG_PIPE_NEEDS_ADMIN},
        {"administrator context on an administrator pipe",
         pipe("demo", "%5C%5C.%5Cpipe%5Cadmin-demo.s-1-5-32-544") + "&scope=system", true, nullptr},
    };
    // Some refusals are easy to misread. 065535 would be in range as a number but has six digits,
    // and %2B80 decodes to +80. The pipe prefix is 9 bytes, so 102 more make 111. A name ending in
    // .S-1-5-32-544, the SID of the Administrators group, counts as an administrator pipe in
    // either letter case.
    for (const Case& c : cases) {
        CheckOutcome out = check(c.body, c.admin);
        EXPECT_EQ(out.ok, c.message == nullptr) << c.what;
        // Only refusals have a fixed text; what message holds after an accepted form is left open.
        if (c.message) {
            EXPECT_EQ(out.message, c.message) << c.what;
        }
    }
}

// The identifier is in both places and the body wins, while command, transport and port exist only
// in the query and are still found. The choice is made field by field, not for the request as a
// whole.
TEST(CommandAppForm, FieldsComeFromTheBodyBeforeTheQuery) {
    CheckOutcome out =
        check("identifier=body-id&name=Hello", false,
              "identifier=query-id&command=echo%20q&frontendTransport=port&port=18090");
    ASSERT_TRUE(out.ok) << out.message;
    EXPECT_EQ(out.plan.app_id, "org.quernhaven.command.body-id");
    EXPECT_EQ(out.plan.frontend_id, "org.quernhaven.command.body-id:main");
    EXPECT_EQ(out.plan.resource_key, "windows.command.org.quernhaven.command.body-id");
    EXPECT_EQ(out.plan.command, "echo q");
    EXPECT_EQ(out.plan.port, 18090);
    EXPECT_FALSE(out.plan.named_pipe);
}

TEST(CommandScript, EveryLineEndsInCrLfAfterTheHeader) {
    // The input mixes CRLF and LF and has no final line break; each line still ends in exactly one
    // CRLF. Code page 65001 is UTF-8, set before the first user line runs.
    EXPECT_EQ(command_script_text("echo a\r\necho b\nexit /b 3"),
              "@echo off\r\nchcp 65001 >nul\r\necho a\r\necho b\r\nexit /b 3\r\n");
    // The carriage return at the end is taken as part of the line break, so it isn't doubled.
    EXPECT_EQ(command_script_text("echo\ta\r"), "@echo off\r\nchcp 65001 >nul\r\necho\ta\r\n");
}

TEST(CommandAppRows, WrittenRowsMakeACommandAppAndBlockItsIdAndPipe) {
    CheckOutcome tcp_app = check(tcp("hello", "18090"), false);
    CheckOutcome pipe_app = check(pipe("piped", "%5C%5C.%5Cpipe%5CMy-Pipe"), false);
    ASSERT_TRUE(tcp_app.ok && pipe_app.ok);
    RegistryModel model;
    // The last argument says whether the pipe was added to the allowlist. It ends up in the
    // resource byte: false gives 1 and true gives 3, as checked further down.
    ASSERT_TRUE(command_app_rows_write(model, tcp_app.plan, false));
    ASSERT_TRUE(command_app_rows_write(model, pipe_app.plan, true));

    const FrontendRow* front = registry_frontend_find(&model, "org.quernhaven.command.hello:main");
    ASSERT_NE(front, nullptr);
    EXPECT_EQ(front->service_id, "org.quernhaven.command.hello");
    EXPECT_EQ(front->display_name, "Hello");
    EXPECT_EQ(front->endpoint_kind, endpoint_kind_tcp);
    EXPECT_EQ(front->host, "127.0.0.1");
    EXPECT_EQ(front->port, 18090);
    EXPECT_EQ(front->scheme, 1);
    EXPECT_EQ(front->path, "/");
    const FrontendRow* piped = registry_frontend_find(&model, "org.quernhaven.command.piped:main");
    ASSERT_NE(piped, nullptr);
    EXPECT_EQ(piped->endpoint_kind, endpoint_kind_named_pipe);
    EXPECT_EQ(piped->socket_path, "\\\\.\\pipe\\My-Pipe");
    EXPECT_EQ(piped->port, 0);

    uint8_t flag = 0;
    EXPECT_TRUE(command_app_backend_is_command(model, "org.quernhaven.command.hello", &flag));
    EXPECT_EQ(flag, 1);
    EXPECT_TRUE(command_app_backend_is_command(model, "org.quernhaven.command.piped", &flag));
    EXPECT_EQ(flag, 3);

    // The same ID, and the same pipe in another case under another ID, are taken.
    EXPECT_TRUE(command_app_taken(model, check(tcp("hello", "1"), false).plan));
    EXPECT_TRUE(
        command_app_taken(model, check(pipe("other", "%5C%5C.%5Cpipe%5Cmy-pipe"), false).plan));
    // The longer name begins with the registered pipe's name but is free, so whole names are
    // compared.
    EXPECT_FALSE(
        command_app_taken(model, check(pipe("other", "%5C%5C.%5Cpipe%5Cmy-pipe2"), false).plan));

    // Removal takes the backend, frontend and resource together. A second removal finds nothing
    // and returns false, and the other app's rows stay.
    EXPECT_TRUE(command_app_rows_remove(model, "org.quernhaven.command.hello"));
    EXPECT_EQ(registry_backend_find(&model, "org.quernhaven.command.hello"), nullptr);
    EXPECT_EQ(registry_frontend_find(&model, "org.quernhaven.command.hello:main"), nullptr);
    EXPECT_FALSE(command_app_backend_is_command(model, "org.quernhaven.command.hello", nullptr));
    EXPECT_FALSE(command_app_rows_remove(model, "org.quernhaven.command.hello"));
    EXPECT_TRUE(command_app_backend_is_command(model, "org.quernhaven.command.piped", nullptr));
}

TEST(CommandAppRows, OnlyAOneByteResourceOnASafeIdentifierMakesACommandApp) {
    RegistryModel model;
    // One array serves all the rows: stored with length 2 it is the wrong size, with length 1 it
    // is a valid flag byte.
    const uint8_t two[2] = {1, 1};
    ASSERT_TRUE(registry_resource_put(model, "windows.command.two", two, 2));
    ASSERT_TRUE(registry_resource_put(model, "windows.command.a:b", two, 1));
    ASSERT_TRUE(registry_resource_put(model, "windows.command.ok", two, 1));
    // At 161 bytes the identifier is refused although its resource is well formed.
    const std::string long_id(161, 'x');
    ASSERT_TRUE(registry_resource_put(model, ("windows.command." + long_id).c_str(), two, 1));
    EXPECT_FALSE(command_app_backend_is_command(model, "two", nullptr));
    EXPECT_FALSE(command_app_backend_is_command(model, "a:b", nullptr));
    EXPECT_FALSE(command_app_backend_is_command(model, long_id, nullptr));
    EXPECT_FALSE(command_app_backend_is_command(model, "missing", nullptr));
    EXPECT_TRUE(command_app_backend_is_command(model, "ok", nullptr));
}

TEST(CommandControlAnswer, FlagsAndMessageReference) {
    ByteBuffer reply;
    command_control_answer(reply, true, "Created Windows app.");
    ASSERT_GE(reply.length, 28u);
    EXPECT_EQ(bytebuf_load_u32(reply.data), 1u);
    uint32_t offset = bytebuf_load_u32(reply.data + 4), length = bytebuf_load_u32(reply.data + 8);
    // Widened to 64 bits first, since offset plus length could wrap around in 32 bits and slip
    // under the limit.
    ASSERT_LE(uint64_t{offset} + length, reply.length);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(reply.data + offset), length),
              "Created Windows app.");
    // The buffer is reused without being emptied. The answer has to replace the old content, or
    // the first word would still read 1.
    command_control_answer(reply, false, "x");
    EXPECT_EQ(bytebuf_load_u32(reply.data), 0u);
    bytebuf_free(reply);
}

} // namespace
