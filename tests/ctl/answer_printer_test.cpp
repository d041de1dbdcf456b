// Printing of recorded answers and the encoding of the requests that need more than a
// straight copy of their options.
#include "common/api_messages.h"
#include "ctl/answer_printer.h"
#include "ctl/command_parser.h"
#include "ctl/command_runner.h"
#include "ctl/request_encoder.h"
#include "tests/ctl/capture.h"
#include "tests/ctl/recorded_exchanges.h"

#include <gtest/gtest.h>

namespace {

// Feeds hand-built answer frames to ctl_print_answer and compares the exact text and status, then
// checks what command lines turn into. print sends an answer through two temporary streams and
// returns the result as Printed. The endpoint and encoding tests go the other way:
// ctl_parse_command fills a CommandRequest, and ctl_endpoint_prepare or ctl_request_encode works
// from it, so a parser change can fail tests here too.
struct Printed {
    int status;
    std::string out, err;
};

// The request type selects the answer layout the printer expects. Both streams are read back
// before they are closed, because closing a tmpfile deletes it.
Printed print(uint16_t request_type, const std::vector<uint8_t>& answer) {
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    Printed printed{ctl_print_answer(request_type, answer.data(), answer.size(), out, err), "", ""};
    printed.out = read_stream(out);
    printed.err = read_stream(err);
    std::fclose(out);
    std::fclose(err);
    return printed;
}

TEST(CtlAnswers, RecordedAnswersPrintExactly) {
    for (const RecordedExchange& exchange : recorded_exchanges_common()) {
        SCOPED_TRACE(exchange.label);
        // The frame starts with its type, low byte first, so bytes 0x12 0x00 give 18.
        uint16_t type = static_cast<uint16_t>(exchange.request[0] | exchange.request[1] << 8);
        Printed printed = print(type, exchange.answer);
        EXPECT_EQ(printed.out, exchange.out);
        EXPECT_EQ(printed.err, exchange.err);
        EXPECT_EQ(printed.status, exchange.status);
    }
}

TEST(CtlAnswers, EmptyListPrintsOnlyTheHeader) {
    TestMessage answer;
    // A list answer opens with type, status, message ref, record count and record size: 2 + 4 + 8
    // + 4 + 4 = 22 bytes. Type 103 records are two refs of 8 bytes, hence 16.
    answer.u16(103).u32(0).ref("").u32(0).u32(16);
    Printed printed = print(18, answer.finish());
    EXPECT_EQ(printed.out, "path\tservice_id\n");
    EXPECT_EQ(printed.status, 0);
}

TEST(CtlAnswers, RecordsFollowAtTheAnswersRecordSize) {
    TestMessage answer;
    // Each record is 20 bytes, 4 more than its two printed refs. A reader stepping by 16 would
    // take 0xdeadbeef for the start of the second record.
    answer.u16(103).u32(0).ref("").u32(2).u32(20);
    answer.ref("/var/log/a.log").ref("a").u32(0xdeadbeef);
    answer.ref("/var/log/b.log").ref("b").u32(0);
    Printed printed = print(18, answer.finish());
    EXPECT_EQ(printed.out, "path\tservice_id\n/var/log/a.log\ta\n/var/log/b.log\tb\n");
}

TEST(CtlAnswers, ContentTypesOpenersAndContainers) {
    TestMessage types;
    types.u16(104).u32(0).ref("").u32(1).u32(48);
    // Taken before the record is written, so it is the record's offset. The 24 zero bytes after
    // its three text refs become list refs at record + 24, + 32 and + 40.
    size_t record = types.bytes.size();
    types.ref("").ref("public.text").ref("Plain\ttext").zeros(24);
    // The three list refs point at tables of refs placed behind the record.
    std::vector<uint8_t> bytes = types.finish();
    // Writes by index, low byte first, so it keeps working after add_list makes the vector move
    // its storage.
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; i++)
            bytes[at + i] = uint8_t(v >> (8 * i));
    };
    // Appends a table with one 8-byte ref per item, then the texts, and points the list ref at the
    // table. The table is sized first so its entries stay together: with two items the first text
    // lands at table + 16.
    auto add_list = [&](size_t list_ref, std::vector<std::string> items) {
        size_t table = bytes.size();
        bytes.resize(table + 8 * items.size());
        for (size_t i = 0; i < items.size(); i++) {
            put32(table + 8 * i, uint32_t(bytes.size()));
            put32(table + 8 * i + 4, uint32_t(items[i].size()));
            bytes.insert(bytes.end(), items[i].begin(), items[i].end());
        }
        put32(list_ref, items.empty() ? 0 : uint32_t(table));
        put32(list_ref + 4, uint32_t(items.size()));
    };
    add_list(record + 24, {"public.data", "pub,lic"});
    // A raw tab would start a new column, so it prints as a backslash and t. The comma inside an
    // item of the list above prints unchanged.
    add_list(record + 32, {"txt", "te\txt"});
    add_list(record + 40, {});
    Printed printed = print(21, bytes);
    EXPECT_EQ(printed.out, "service_id\tidentifier\tdisplay_name\tconforms_to\textensions\t"
                           "mime_types\n\tpublic.text\tPlain\\ttext\tpublic.data,pub,lic\t"
                           "txt,te\\txt\t\n");

    TestMessage openers;
    // Rank, three refs and capabilities make 4 + 24 + 4 = 32 bytes. Rank leads the record but
    // prints fourth; capabilities 1, 2 and 3 print as view, edit and both.
    openers.u16(105).u32(0).ref("").u32(3).u32(32);
    openers.u32(7).ref("public.text").ref("web:main").ref("?file={file}").u32(1);
    openers.u32(0).ref("public.png").ref("img:main").ref("/v?f={file}").u32(2);
    openers.u32(2147483647).ref("x").ref("y").ref("").u32(3);
    printed = print(24, openers.finish());
    EXPECT_EQ(printed.out, "content_type\tfrontend_id\turl_template\trank\tcapabilities\n"
                           "public.text\tweb:main\t?file={file}\t7\tview\n"
                           "public.png\timg:main\t/v?f={file}\t0\tedit\n"
                           "x\ty\t\t2147483647\tview,edit\n");

    TestMessage containers;
    containers.u16(108).u32(0).ref("").u32(1).u32(64);
    // 0xd has bits 0, 2 and 3 set, which gives a 1 in each of the three flag columns.
    containers.u32(0xd).u32(4).u32(2048).u32(0).u64(1700000000123ull);
    containers.ref("0f8e2a4c-1111-2222-3333-444455556666").ref("Dev box").ref("docker");
    containers.ref("qh-dev").ref("/home/u/dev");
    printed = print(33, containers.finish());
    EXPECT_EQ(printed.out, "container_id\tdisplay_name\tprovider\truntime_name\tbuild_context\t"
                           "owns_runtime\towns_build_context\tself_modifying\tcpus\tmemory_mb\t"
                           "created_at_milliseconds\n"
                           "0f8e2a4c-1111-2222-3333-444455556666\tDev box\tdocker\tqh-dev\t"
                           "/home/u/dev\t1\t1\t1\t4\t2048\t1700000000123\n");
}

TEST(CtlAnswers, BadListAnswers) {
    TestMessage small;
    // The 30 bytes are all present, so the refusal rests on the record size, which is too small
    // for request 12. Not even the column header is printed.
    small.u16(101).u32(0).ref("").u32(1).u32(30);
    small.zeros(30);
    Printed printed = print(12, small.finish());
    EXPECT_EQ(printed.out, "");
    EXPECT_EQ(printed.err, "quernhavend API list response payload is invalid.\n");
    EXPECT_EQ(printed.status, 1);

    TestMessage beyond;
    beyond.u16(103).u32(0).ref("").u32(2).u32(16).ref("a").ref("b");
    printed = print(18, beyond.finish());
    EXPECT_EQ(printed.err, "quernhavend API list response payload is invalid.\n");

    TestMessage bad_ref;
    bad_ref.u16(103).u32(0).ref("").u32(1).u32(16).u32(4000).u32(1).ref("b");
    printed = print(18, bad_ref.finish());
    EXPECT_EQ(printed.err, "quernhavend API list response payload is invalid.\n");

    std::vector<uint8_t> short_answer = TestMessage().u16(101).u32(0).ref("").u32(0).finish();
    // One byte short of the 22-byte list header, which is a frame error and not a payload error.
    short_answer.resize(21);
    printed = print(12, short_answer);
    EXPECT_EQ(printed.err, "quernhavend API list response frame is invalid.\n");

    TestMessage wrong_list;
    wrong_list.u16(102).u32(0).ref("").u32(0).u32(88);
    printed = print(12, wrong_list.finish());
    EXPECT_EQ(printed.err, "quernhavend API list response type is invalid.\n");

    TestMessage failed_empty;
    // The line feed is added even to an empty message, and the answer's status 4 is returned.
    failed_empty.u16(105).u32(4).ref("").u32(0).u32(32);
    printed = print(24, failed_empty.finish());
    EXPECT_EQ(printed.err, "\n");
    EXPECT_EQ(printed.status, 4);
}

TEST(CtlAnswers, CommandResults) {
    TestMessage bad_ref;
    // Type, status and two refs take 22 bytes, so the first ref starts right at the end and asks
    // for 100 bytes more.
    bad_ref.u16(100).u32(0).u32(22).u32(100).ref("");
    Printed printed = print(11, bad_ref.finish());
    EXPECT_EQ(printed.err, "quernhavend API response payload is invalid.\n");
    EXPECT_EQ(printed.status, 1);

    TestMessage other_type;
    other_type.u16(107).u32(200).u16(2).ref("").ref("body");
    printed = print(11, other_type.finish());
    EXPECT_EQ(printed.err, "quernhavend API response type is invalid.\n");

    // Raw bytes, no line end added; a status beyond 8 bits must not read as success.
    TestMessage data;
    // The length 3 keeps the zero byte in the string. Status 256 has 8 zero low bits and would
    // become exit status 0, so 1 is returned.
    data.u16(100).u32(256).ref(std::string("a\0b", 3)).ref("no newline");
    printed = print(28, data.finish());
    EXPECT_EQ(printed.out, std::string("a\0b", 3));
    EXPECT_EQ(printed.err, "no newline");
    EXPECT_EQ(printed.status, 1);
}

TEST(CtlAnswers, OpenerQuery) {
    TestMessage answer;
    // No record size follows the count here, so records have a fixed length: five refs and a
    // capability word, 5 * 8 + 4 = 44 bytes.
    answer.u16(106).u32(0).ref("").u32(2);
    answer.ref("public.text").ref("web").ref("Web\nEditor").ref("/run/web.sock");
    answer.ref("http://127.0.0.1:80/?file=%2Fa").u32(3);
    answer.ref("public.data").ref("hex").ref("Hex").ref("").ref("http://h/?f=%2Fa").u32(1);
    Printed printed = print(25, answer.finish());
    EXPECT_EQ(printed.out,
              "content_type\tservice_id\tdisplay_name\tsocket_path\turl\tcapabilities\n"
              "public.text\tweb\tWeb\\nEditor\t/run/web.sock\t"
              "http://127.0.0.1:80/?file=%2Fa\tview,edit\n"
              "public.data\thex\tHex\t\thttp://h/?f=%2Fa\tview\n");
    EXPECT_EQ(printed.status, 0);

    TestMessage failed;
    failed.u16(106).u32(1).ref("No opener for this file.").u32(0);
    printed = print(25, failed.finish());
    EXPECT_EQ(printed.err, "No opener for this file.\n");
    EXPECT_EQ(printed.status, 1);

    TestMessage command;
    // Request 25 also takes a plain command answer. Its text ends in a line feed already and gets
    // no second one, unlike the message above.
    command.u16(100).u32(2).ref("").ref("refused\n");
    printed = print(25, command.finish());
    EXPECT_EQ(printed.err, "refused\n");
    EXPECT_EQ(printed.status, 2);

    TestMessage truncated;
    truncated.u16(106).u32(0).ref("").u32(1).zeros(20);
    printed = print(25, truncated.finish());
    EXPECT_EQ(printed.err, "quernhavend API opener query response is invalid.\n");
    EXPECT_EQ(printed.status, 1);
}

// A non-empty error means ctl_endpoint_prepare must fail with that text; the other expected fields
// are then ignored.
struct EndpointCase {
    std::vector<std::string> arguments;
    uint16_t kind, scheme, port;
    std::string host, path, error;
};

TEST(CtlEndpoint, AddressFromUrlHostPathAndPort) {
    // The URL's scheme and port win over --scheme and --port, while --path replaces the URL's path
    // and gains a leading slash. With --socket-path the URL's host and port are dropped, yet a
    // port from --port stays. localhost:3000 reads as host and port, but example.com/x has no port
    // and becomes a path. Port 99999 is out of range and gives 0, not an error.
    std::vector<EndpointCase> cases = {
        {{"--url", "https://[::1]:8443/app"}, 1, 2, 8443, "[::1]", "/app", ""},
        {{"--url", "/app"}, 0, 1, 0, "127.0.0.1", "/app", ""},
        {{"--url", "?q=1"}, 0, 1, 0, "127.0.0.1", "/?q=1", ""},
        {{"--url", "localhost:3000"}, 1, 1, 3000, "localhost", "/", ""},
        {{"--url", "example.com/x"}, 0, 1, 0, "127.0.0.1", "/example.com/x", ""},
        {{"--url", "http://h:99999/p"}, 1, 1, 0, "h", "/p", ""},
        {{"--url", "http://:81"}, 1, 1, 81, "127.0.0.1", "/", ""},
        {{"--url", "https://h", "--scheme", "http"}, 1, 2, 0, "h", "/", ""},
        {{"--url", "http://h:80/p", "--socket-path", "/run/s.sock"},
         2,
         1,
         0,
         "127.0.0.1",
         "/p",
         ""},
        {{"--url", "http://h:80/p", "--path", "q", "--port", "90"}, 1, 1, 80, "h", "/q", ""},
        {{"--port", "8080"}, 1, 1, 8080, "127.0.0.1", "/", ""},
        {{"--host", "::1", "--scheme", "https"}, 1, 2, 0, "::1", "/", ""},
        {{"--socket-path", "/s", "--port", "1"}, 2, 1, 1, "127.0.0.1", "/", ""},
        {{"--url", "ftp://h"}, 0, 0, 0, "", "", "Invalid app endpoint URL scheme."},
        {{"--url", "HTTP://h"}, 0, 0, 0, "", "", "Invalid app endpoint URL scheme."},
        {{"--socket-path", "/s", "--host", "h"},
         0,
         0,
         0,
         "",
         "",
         "Specify --host only with TCP endpoints."},
    };
    for (const EndpointCase& c : cases) {
        std::vector<const char*> argv = {"quernctl", "endpoint", "upsert"};
        for (const std::string& a : c.arguments)
            argv.push_back(a.c_str());
        SCOPED_TRACE(c.arguments[1]);
        CommandRequest request;
        std::string error;
        // Cases with an expected error must parse too, because the error has to come from
        // ctl_endpoint_prepare.
        ASSERT_TRUE(ctl_parse_command(int(argv.size()), argv.data(), request, error)) << error;
        ApiEndpointUpsertRequest endpoint;
        bool ok = ctl_endpoint_prepare(request, endpoint, error);
        if (!c.error.empty()) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(error, c.error);
            continue;
        }
        ASSERT_TRUE(ok) << error;
        EXPECT_EQ(endpoint.kind, c.kind);
        EXPECT_EQ(endpoint.scheme, c.scheme);
        EXPECT_EQ(endpoint.port, c.port);
        EXPECT_EQ(endpoint.host, c.host);
        EXPECT_EQ(endpoint.path, c.path);
    }
}

// Takes the arguments without the program name. ASSERT needs a function returning void, so EXPECT
// is used; the bytes are copied so that they outlive the local buffer.
std::vector<uint8_t> encode(std::vector<const char*> argv) {
    argv.insert(argv.begin(), "quernctl");
    CommandRequest request;
    std::string error;
    EXPECT_TRUE(ctl_parse_command(int(argv.size()), argv.data(), request, error)) << error;
    ByteBuffer out(BufferGrowth::Ctl);
    EXPECT_TRUE(ctl_request_encode(request, "", "", out, error)) << error;
    return std::vector<uint8_t>(out.data, out.data + out.length);
}

TEST(CtlEncoding, RequestsCarryTheirFieldsInOrder) {
    // Comma lists lose blanks around items and empty items; no items is the empty list.
    std::vector<uint8_t> sent = encode(
        {"content-type", "add", "--backend", "b", "--type", "public.md", "--name", "Markdown",
         "--conforms-to", " public.text , ,x", "--extensions", "md", "--mime-types", " , "});
    ApiContentTypeAddRequest decoded;
    std::string error;
    ASSERT_TRUE(api_content_type_add_decode(sent.data(), sent.size(), decoded, error)) << error;
    EXPECT_EQ(decoded.conforms_to, (std::vector<std::string>{"public.text", "x"}));
    EXPECT_EQ(decoded.extensions, (std::vector<std::string>{"md"}));
    EXPECT_TRUE(decoded.mime_types.empty());
    EXPECT_EQ(decoded.display_name, "Markdown");
    // Guards the reads of bytes 42 to 49 below. A 2-byte type and five 8-byte refs put the sixth
    // at 2 + 5 * 8 = 42.
    ASSERT_GE(sent.size(), 50u);
    EXPECT_EQ(bytebuf_load_u32(sent.data() + 42), 0u); // empty list: offset 0 and count 0
    EXPECT_EQ(bytebuf_load_u32(sent.data() + 46), 0u);

    std::vector<uint8_t> opener =
        encode({"opener", "upsert", "--backend", "b", "--id", "f", "--type", "t", "--rank", "5",
                "--capabilities", "edit", "--url-template", "?f={file}"});
    EXPECT_EQ(
        opener,
        TestMessage().u16(22).u32(5).u32(2).ref("b").ref("f").ref("t").ref("?f={file}").finish());

    std::vector<uint8_t> remove =
        encode({"app", "remove", "--backend", "b", "--port", "8080", "--socket-path", "/s"});
    // An option left out still sends an empty ref, so the socket path after it keeps its place.
    EXPECT_EQ(remove, TestMessage().u16(14).u32(8080).ref("b").ref("").ref("/s").finish());

    std::vector<uint8_t> registration =
        encode({"container", "upsert", "--container", "c", "--name", "N", "--provider", "p",
                "--runtime-name", "r", "--cpus", "2", "--created-at-milliseconds", "7"});
    // The mask says which values were given: memory is sent as 0 without a bit, so that 0 can be
    // told from a given value. The runtime name is filled in but adds no bit.
    EXPECT_EQ(registration,
              TestMessage()
                  .u16(31)
                  .u16(0)
                  .u32(0)
                  .u32(ctl_field_name | ctl_field_provider | ctl_field_cpus | ctl_field_created_at)
                  .u32(2)
                  .u32(0)
                  .u64(7)
                  .ref("c")
                  .ref("N")
                  .ref("p")
                  .ref("r")
                  .ref("")
                  .finish());
}

} // namespace
