/*
 * Lays out binary messages, low byte first, and uses them to spell out quernctl exchanges. Field
 * calls append to the fixed part and return the message, so they can be chained in wire order. A
 * text reserves eight bytes and is remembered until finish() puts it behind the fixed part and
 * fills in its offset and length. Each exchange function then pairs such a request and answer with
 * the command line and the text expected on both streams.
 */
#include "tests/ctl/recorded_exchanges.h"

// For example 8443, which is 0x20FB, becomes the bytes FB 20.
TestMessage& TestMessage::u16(uint16_t value) {
    bytes.push_back(static_cast<uint8_t>(value));
    bytes.push_back(static_cast<uint8_t>(value >> 8));
    return *this;
}

TestMessage& TestMessage::u32(uint32_t value) {
    for (int i = 0; i < 4; i++)
        bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return *this;
}

TestMessage& TestMessage::u64(uint64_t value) {
    for (int i = 0; i < 8; i++)
        bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return *this;
}

TestMessage& TestMessage::zeros(size_t n) {
    bytes.insert(bytes.end(), n, 0);
    return *this;
}

TestMessage& TestMessage::ref(const std::string& text) {
    // The position is taken before zeros() grows the buffer, so it names the first of the eight
    // reserved bytes.
    refs.emplace_back(bytes.size(), text);
    return zeros(8);
}

std::vector<uint8_t> TestMessage::finish() const {
    // Works on a copy, so the message itself stays as it was and offsets count from the start of
    // the whole message. For u16(12).ref("x") the fixed part is 10 bytes, x lands at offset 10
    // with length 1, and the result has 11 bytes.
    std::vector<uint8_t> out = bytes;
    for (const auto& [position, text] : refs) {
        // An empty text also gets the current end as its offset, with length 0. That differs from
        // zeros(8), which leaves both numbers 0.
        uint32_t offset = static_cast<uint32_t>(out.size());
        uint32_t length = static_cast<uint32_t>(text.size());
        for (int i = 0; i < 4; i++) {
            out[position + i] = static_cast<uint8_t>(offset >> (8 * i));
            out[position + 4 + i] = static_cast<uint8_t>(length >> (8 * i));
        }
        out.insert(out.end(), text.begin(), text.end());
    }
    return out;
}

static RecordedExchange backend_list_with_tab() {
    TestMessage answer;
    // The 2 is the number of rows and the 36 the size of each: one u32 and four references, 4 + 4
    // * 8. Both must follow any change to the rows below.
    answer.u16(101).u32(0).ref("").u32(2).u32(36);
    // The number that leads a row is printed in the last column. Tab, backslash, newline and
    // carriage return must come out escaped, or a name would break the row into more columns or
    // lines.
    answer.u32(1).ref("org.example.one").ref("Tab\there").ref("one.service").ref("");
    answer.u32(0).ref("two").ref("Back\\slash\nline\r").ref("").ref("/srv/two.plist");
    return {"backend list with an escaped tab",
            {"backend", "list"},
            TestMessage().u16(12).ref("").finish(),
            answer.finish(),
            "service_id\tdisplay_name\tunit_name\tunit_path\towns_unit\n"
            "org.example.one\tTab\\there\tone.service\t\t1\n"
            "two\tBack\\\\slash\\nline\\r\t\t/srv/two.plist\t0\n",
            "",
            0};
}

static RecordedExchange log_add_with_status_3() {
    TestMessage answer;
    // The status in the answer becomes the exit status, and each text goes to its own stream
    // without a second newline.
    answer.u16(100).u32(3).ref("partly done\n").ref("Registry is busy.\n");
    return {"log add answered with status 3",
            {"log", "add", "--backend", "org.example.one", "--path", "/var/log/one.log"},
            TestMessage().u16(16).ref("org.example.one").ref("/var/log/one.log").finish(),
            answer.finish(),
            "partly done\n",
            "Registry is busy.\n",
            3};
}

static RecordedExchange endpoint_list_ipv6() {
    TestMessage answer;
    // One row of 88 bytes: four u16 make 8, nine references 72, and the closing zeros 8. The third
    // u16 and those zeros do not show in the printed row.
    answer.u16(102).u32(0).ref("").u32(1).u32(88);
    answer.u16(1).u16(2).u16(0).u16(8443);
    answer.ref("web:main").ref("web").ref("Web").ref("[::1]").ref("").ref("").ref("/app");
    answer.ref("https://[::1]:8443/app").ref("/icons/web.png").zeros(8);
    return {"endpoint list",
            {"endpoint", "list", "--backend", "web"},
            TestMessage().u16(15).ref("web").finish(),
            answer.finish(),
            "frontend_id\tservice_id\tdisplay_name\tendpoint_kind\tscheme\thost\tport\t"
            "socket_path\texternal_socket_path\tpath\turl\ticon_path\n"
            "web:main\tweb\tWeb\t1\t2\t[::1]\t8443\t\t\t/app\thttps://[::1]:8443/app\t"
            "/icons/web.png\n",
            "",
            0};
}

static RecordedExchange endpoint_upsert_ipv6_url() {
    TestMessage request;
    // The URL is split into scheme, port, path and host, and the host keeps its square brackets.
    // The fixed part is 82 bytes, so "web" starts there; the last, empty reference points at 97,
    // the end of the message.
    request.u16(13).u16(1).u16(2).u16(0).u16(8443);
    request.ref("web").ref("").ref("Web").ref("/app").ref("[::1]").ref("").ref("");
    request.zeros(8).ref(""); // the reference at 66 is not read and stays {0, 0}
    TestMessage answer;
    answer.u16(100).u32(0).ref("").ref("");
    return {"endpoint upsert by an IPv6 URL",
            {"endpoint", "upsert", "--backend", "web", "--name", "Web", "--url",
             "https://[::1]:8443/app"},
            request.finish(),
            answer.finish(),
            "",
            "",
            0};
}

static RecordedExchange backend_list_failed() {
    TestMessage answer;
    // No rows, yet the row size is still given. The message has no newline of its own, so quernctl
    // must add one, and it must not print the column heading.
    answer.u16(101).u32(1).ref("Failed to open registry.").u32(0).u32(36);
    return {"backend list that failed",
            {"backend", "list", "--backend", "x"},
            TestMessage().u16(12).ref("x").finish(),
            answer.finish(),
            "",
            "Failed to open registry.\n",
            1};
}

static RecordedExchange list_answered_as_command() {
    TestMessage answer;
    // A list request expects type 101. Status 0 in an answer of type 100 must not count as
    // success.
    answer.u16(100).u32(0).ref("").ref("");
    return {"backend list answered with a command result",
            {"backend", "list"},
            TestMessage().u16(12).ref("").finish(),
            answer.finish(),
            "",
            "quernhavend API list response type is invalid.\n",
            1};
}

std::vector<RecordedExchange> recorded_exchanges_common() {
    return {backend_list_with_tab(),    log_add_with_status_3(), endpoint_list_ipv6(),
            endpoint_upsert_ipv6_url(), backend_list_failed(),   list_answered_as_command()};
}

static RecordedExchange backend_upsert_unit() {
    TestMessage request;
    // The fixed part is 2 + 2 + 3 * 8 = 28 bytes, so the three texts start at 28, 43 and 46.
    request.u16(10).u16(1).ref("org.example.one").ref("One").ref("one.service");
    TestMessage answer;
    answer.u16(100).u32(0).ref("").ref("");
    return {"backend upsert with a systemd unit",
            {"backend", "upsert", "--backend", "org.example.one", "--name", "One", "--systemd-unit",
             "one.service", "--quernhaven-owns", "yes"},
            request.finish(),
            answer.finish(),
            "",
            "",
            0};
}

std::vector<RecordedExchange> recorded_exchanges_linux() {
    return {backend_upsert_unit()};
}
