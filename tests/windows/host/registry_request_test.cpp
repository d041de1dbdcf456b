// The registry request function of the Windows host on a real registry file: every refusal
// leaves the file byte for byte as it was and is answered in the type the request expects.
#include "windows/host/registry_request.h"

#include "common/api_messages.h"
#include "common/registry_store.h"
#include "tests/common/temp_folder.h"

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the bytes out, so the caller can free the buffer at once and keep the message in a vector
// that a test may cut short.
Bytes bytes_of(const ByteBuffer& b) {
    return Bytes(b.data, b.data + b.length);
}

// Binary mode keeps the bytes exact, as text mode on Windows would translate line ends. A file
// that can't be opened reads as an empty string, not as an error.
std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A status of 0 also stands here when no answer came, so only given tells that apart from success.
struct Answer {
    bool given = false;
    uint16_t type = 0;
    uint32_t status = 0;
    std::string message, output;
};

// Sends one message and unpacks the answer by its own type. The decoders are expected to succeed
// for refusals too, so a refusal has to be a well-formed answer of its type.
Answer ask(const std::string& path, const Bytes& message) {
    ByteBuffer out;
    Answer a;
    a.given = registry_request_answer(path.c_str(), message.data(), message.size(), out);
    if (!a.given) return a;
    a.type = api_message_type(out.data, out.length);
    // The status sits at byte 2 in each answer type, so it is read before the type picks a
    // decoder.
    a.status = bytebuf_load_u32(out.data + 2);
    std::string error;
    if (a.type == API_ANSWER_COMMAND) {
        ApiCommandAnswer command;
        EXPECT_TRUE(api_command_answer_decode(out.data, out.length, command, error));
        a.message = command.message;
        a.output = command.output;
    } else if (a.type == API_ANSWER_FILE_OPENERS) {
        ApiFileOpenersAnswer openers;
        EXPECT_TRUE(api_file_openers_answer_decode(out.data, out.length, openers, error));
        a.message = openers.message;
    } else {
        // Every list answer carries its message ref at 6.
        EXPECT_TRUE(request_view_text(out.data, out.length, 6, a.message));
    }
    bytebuf_free(out);
    return a;
}

// Flag 8 says that unit names a Task Scheduler task. The encoder has to accept broken ids as well:
// the tests pass bad UTF-8 and a NUL through here, so that the host is the one to refuse them.
Bytes backend(uint16_t flags, const std::string& id, const std::string& unit) {
    ByteBuffer b;
    ApiBackendUpsertRequest r;
    r.flags = flags;
    r.backend_id = id;
    r.display_name = "App";
    r.unit = unit;
    EXPECT_TRUE(api_backend_upsert_encode(b, r));
    Bytes out = bytes_of(b);
    bytebuf_free(b);
    return out;
}

// Builds an endpoint of the backend that SetUp registers. The pipe text goes in as given, valid or
// not.
Bytes endpoint(uint16_t kind, const std::string& pipe) {
    ByteBuffer b;
    ApiEndpointUpsertRequest r;
    r.kind = kind;
    r.scheme = 1;
    r.backend_id = "org.ex.a";
    r.display_name = "A";
    r.path = "/";
    r.socket_path = pipe;
    // Only kind 1 carries a port; the other kinds are reached through socket_path and send 0.
    r.port = kind == 1 ? 8080 : 0;
    EXPECT_TRUE(api_endpoint_upsert_encode(b, r));
    Bytes out = bytes_of(b);
    bytebuf_free(b);
    return out;
}

// The same encode, copy and free steps for any encoder that takes a buffer and a request.
template <typename Request, typename Encode> Bytes encoded(Encode encode, const Request& r) {
    ByteBuffer b;
    EXPECT_TRUE(encode(b, r));
    Bytes out = bytes_of(b);
    bytebuf_free(b);
    return out;
}

Bytes log_add(const std::string& path) {
    return encoded(api_log_add_encode, ApiLogRequest{"org.ex.a", path});
}

Bytes resource_get(const std::string& key) {
    return encoded(api_resource_get_encode, ApiResourceRequest{key, ""});
}

struct RegistryRequest : ::testing::Test {
    TempFolder folder;
    std::string path = folder.file("registry.qrwa");
    // Registers one backend through the host itself, so each test starts with an existing file and
    // with the org.ex.a that the endpoint and log requests name.
    void SetUp() override {
        Answer a = ask(path, backend(8, "org.ex.a", "\\MyApp"));
        ASSERT_TRUE(a.given);
        ASSERT_EQ(a.status, 0u) << a.message;
    }
};

const char* const task_message =
    "--windows-task needs a full Task Scheduler path, such as \\MyApp.";

} // namespace

TEST_F(RegistryRequest, RefusalsAnswerTheirTypeAndLeaveTheFile) {
    // The same endpoint at full length is accepted in AcceptedRequestsChangeTheRegistry, so the
    // cut to 74 bytes is the sole reason for its refusal.
    Bytes short_endpoint = endpoint(3, "\\\\.\\pipe\\my-app");
    short_endpoint.resize(74); // valid on Linux, where the external path is optional
    // C3 opens a two-byte UTF-8 sequence, and 28 can't continue it.
    Bytes bad_utf8 = backend(0, std::string("org.\xC3\x28"), "");
    // The length 5 is needed: without it the string would end at the NUL and the id would be a
    // plain "org".
    Bytes with_nul = backend(0, std::string("org\0x", 5), "");
    Bytes missing = resource_get("missing.key");
    // Built by hand rather than by an encoder. It has to be refused as an unsupported operation,
    // not as an invalid request.
    Bytes ui = {26, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    struct Case {
        const char* name;
        Bytes message;
        // A refused list still comes back as a list answer, 101, because its sender decodes
        // nothing else; the other refusals here are 100.
        uint16_t type;
        std::string text;
    } cases[] = {
        {"task path ends in a backslash", backend(8, "org.ex.b", "\\MyApp\\"), 100, task_message},
        {"task path with a colon", backend(8, "org.ex.b", "\\My:App"), 100, task_message},
        {"unit without the task flag", backend(0, "org.ex.b", "x.service"), 100,
         "Windows backends can name only a Task Scheduler task. Use --windows-task."},
        {"74-byte endpoint", short_endpoint, 100, "Invalid registry request."},
        {"upper-case pipe name", endpoint(3, "\\\\.\\pipe\\My-App"), 100,
         "Invalid registry request."},
        {"relative log path", log_add("logs\\app.log"), 100,
         "Log paths must be absolute, such as C:\\Logs\\app.log."},
        {"missing resource", missing, 100, "Resource not found."},
        {"web request", ui, 100, "This registry operation is not supported on Windows."},
        {"invalid UTF-8", bad_utf8, 100, "Invalid registry request."},
        {"NUL in a ref", with_nul, 100, "Invalid registry request."},
        {"list with a NUL filter",
         encoded(api_backend_list_encode, ApiFilterRequest{std::string("a\0b", 3)}), 101,
         "Invalid registry request."},
    };
    // Taken once and compared after each case, so a case that changed the file also fails the
    // cases after it. A missing file would read as empty both times and compare equal, hence the
    // check that it isn't empty.
    std::string before = file_bytes(path);
    ASSERT_FALSE(before.empty());
    for (const Case& c : cases) {
        Answer a = ask(path, c.message);
        ASSERT_TRUE(a.given) << c.name;
        EXPECT_EQ(a.type, c.type) << c.name;
        EXPECT_EQ(a.status, 1u) << c.name;
        EXPECT_EQ(a.message, c.text) << c.name;
        EXPECT_EQ(file_bytes(path), before) << c.name;
    }
    // 52 is the length of the sentence that the web request case expects.
    EXPECT_EQ(std::string(registry_request_unsupported).size(), 52u);
}

TEST_F(RegistryRequest, NoAnswerForBadArguments) {
    // One byte gets false rather than a refusal answer.
    Bytes one = {10};
    ByteBuffer out;
    EXPECT_FALSE(registry_request_answer(path.c_str(), one.data(), one.size(), out));
    // The limit is exclusive: a path of exactly registry_request_path_max characters gets no
    // answer. One character less gets an answer even though the file can't be opened, so true
    // means answered, not done.
    std::string long_path(registry_request_path_max, 'a');
    Bytes list = encoded(api_backend_list_encode, ApiFilterRequest{""});
    EXPECT_FALSE(registry_request_answer(long_path.c_str(), list.data(), list.size(), out));
    long_path.pop_back(); // one byte shorter is a path (which then fails to open)
    EXPECT_TRUE(registry_request_answer(long_path.c_str(), list.data(), list.size(), out));
    bytebuf_free(out);
    // Freeing also resets the length, so the buffer doesn't look filled afterwards.
    EXPECT_EQ(out.length, 0u);
}

TEST_F(RegistryRequest, AcceptedRequestsChangeTheRegistry) {
    EXPECT_EQ(ask(path, endpoint(3, "\\\\.\\pipe\\my-app")).status, 0u);
    EXPECT_EQ(ask(path, log_add("C:\\Logs\\app.log")).status, 0u);
    // Neither byte would pass in a ref, but resource data has to come back whole, NUL included.
    ApiResourceRequest set{"k", std::string("\0\xFF", 2)}; // raw bytes, not text
    EXPECT_EQ(ask(path, encoded(api_resource_set_encode, set)).status, 0u);
    Answer got = ask(path, resource_get("k"));
    EXPECT_EQ(got.status, 0u);
    EXPECT_EQ(got.output, std::string("\0\xFF", 2));

    RegistryModel model;
    std::string error;
    // Backslashes in the path are turned into slashes before the load.
    std::string backslashed = path;
    // This is the same file spelled with backslashes. Only the list request at the end uses it, to
    // show that the host takes that spelling too; the direct loads use path.
    for (char& ch : backslashed)
        if (ch == '/') ch = '\\';
    ASSERT_TRUE(registry_load(model, path.c_str(), false, error)) << error;
    ASSERT_EQ(model.backends.size(), 1u);
    // A task path is kept as the unit name, and the unit path stays empty.
    EXPECT_EQ(model.backends[0].unit_name, "\\MyApp");
    EXPECT_EQ(model.backends[0].unit_path, "");
    ASSERT_EQ(model.frontends.size(), 1u);
    // The request carried no frontend id; the host derives it from the backend id, here org.ex.a
    // plus ":main".
    EXPECT_EQ(model.frontends[0].frontend_id, "org.ex.a:main");
    EXPECT_EQ(model.frontends[0].socket_path, "\\\\.\\pipe\\my-app");
    EXPECT_EQ(model.frontends[0].endpoint_kind, 3);
    ASSERT_EQ(model.log_paths.size(), 1u);
    registry_clear(model);

    // quernctl marks a socket path as kind 2: a pipe name is a named pipe, anything else fails.
    EXPECT_EQ(ask(path, endpoint(2, "\\\\.\\pipe\\my-app")).status, 0u);
    EXPECT_EQ(ask(path, endpoint(2, "/run/app.sock")).status, 1u);
    ASSERT_TRUE(registry_load(model, path.c_str(), false, error)) << error;
    // Still one frontend: the kind 2 request replaced the record and was stored as kind 3, and the
    // refused one left nothing behind.
    ASSERT_EQ(model.frontends.size(), 1u);
    EXPECT_EQ(model.frontends[0].endpoint_kind, 3);
    registry_clear(model);

    // Removing with the socket path only; then a list answers the records left (none).
    ApiEndpointRemoveRequest remove{0, "org.ex.a", "", "\\\\.\\pipe\\my-app"};
    EXPECT_EQ(ask(path, encoded(api_endpoint_remove_encode, remove)).status, 0u);
    Bytes list = encoded(api_endpoint_list_encode, ApiFilterRequest{""});
    ByteBuffer out;
    // Called directly instead of through ask, which keeps only the message of a list answer and
    // not its records.
    ASSERT_TRUE(registry_request_answer(backslashed.c_str(), list.data(), list.size(), out));
    ApiEndpointListAnswer endpoints;
    ASSERT_TRUE(api_endpoint_list_answer_decode(out.data, out.length, endpoints, error)) << error;
    EXPECT_EQ(endpoints.status, 0u);
    EXPECT_TRUE(endpoints.records.empty());
    bytebuf_free(out);
}

// Runs each text through all three checks, so a text valid for one is also shown to fail the
// others. The pipe prefix is 9 characters long, so a name of 101 makes 110 and passes, while 102
// makes 111 and fails.
TEST(RegistryRequestRules, NamesAndPaths) {
    struct Case {
        std::string text;
        bool task, pipe, absolute;
    } cases[] = {
        {"\\MyApp", true, false, false},
        {"\\Folder\\MyApp", true, false, false},
        {"\\", false, false, false},
        {"\\a\\\\b", false, false, false},
        {"\\a\\..\\b", false, false, false},
        {"\\a|b", false, false, false},
        {"\\\\.\\pipe\\my-app_1.x", false, true, false},
        {"\\\\.\\pipe\\", false, false, false},
        {"\\\\.\\pipe\\" + std::string(101, 'a'), false, true, false},
        {"\\\\.\\pipe\\" + std::string(102, 'a'), false, false, false},
        {"C:\\Logs\\app.log", false, false, true},
        {"c:/logs", false, false, true},
        {"1:\\x", false, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(registry_task_path_valid(c.text), c.task) << c.text;
        EXPECT_EQ(registry_pipe_name_valid(c.text), c.pipe) << c.text;
        EXPECT_EQ(registry_windows_path_absolute(c.text), c.absolute) << c.text;
    }
    // The second text is the expected verdict. Refused are an overlong slash (C0 AF), a surrogate
    // (ED A0 80), a value above U+10FFFF (F4 90 80 80), a cut sequence and a lone continuation
    // byte.
    const char* utf8_cases[][2] = {
        {"plain", "1"},    {"\xC3\xA9", "1"},     {"\xF0\x9F\x98\x80", "1"},
        {"\xC0\xAF", "0"}, {"\xED\xA0\x80", "0"}, {"\xF4\x90\x80\x80", "0"},
        {"\xE2\x82", "0"}, {"\x80", "0"},
    };
    for (auto& c : utf8_cases)
        EXPECT_EQ(registry_text_is_utf8(c[0]), c[1][0] == '1') << c[0];
}
