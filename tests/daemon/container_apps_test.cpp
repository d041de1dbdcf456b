// What containers hand back about their apps and sockets, read as the daemon reads it: app
// lists, image-app lines, port maps, overview bodies, icon archives made by the real tar, the
// allowlist script run by the real shell, and answers of the daemon inside over a socket.
#include "common/api_messages.h"
#include "daemon/container_apps.h"
#include "daemon/container_bridge_install.h"
#include "daemon/container_daemon_call.h"
#include "tests/common/temp_folder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Gives the daemon's container readers the kinds of text, bytes and archives a container can send,
// both well formed and damaged, and checks what is kept. Most tests pass a literal straight to a
// parser; the icon and allowlist tests run the real tar and shell on temporary folders. The last
// tests build a framed request and let a thread on a socket pair answer it. The common rule is
// that a bad entry is dropped or refused before its content is used.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Collects standard output by byte count, so archives with zero bytes survive. The exit status is
// not looked at, and a failed popen gives an empty string, so callers have to check for that.
std::string run_output(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char piece[65536];
    for (size_t n; (n = fread(piece, 1, sizeof piece, pipe)) > 0;)
        out.append(piece, n);
    pclose(pipe);
    return out;
}

// Inside single quotes the shell treats only the quote itself as special. Each one closes the
// quoting, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shell_quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

TEST(ContainerApps, AppListIsReadByHeaderNamesWithFieldsUnescaped) {
    // A doubled backslash here puts a backslash and a letter into the listing, while a single one
    // makes a real tab or line feed. Lines and columns have to be split before the fields are
    // unescaped, or the tab in "Tabs\there" would start a new column.
    std::string listing = "service_id\tsocket_path\ticon_path\tdisplay_name\n"
                          "org.a\t/run/a.sock\t/icons/a.png\tTabs\\there\n"
                          "org.b\t/run/b\\nevil.sock\t/\tBack\\\\slash\\r\n"
                          "org.c\t/run/c.sock\n";
    ContainerAppTable table;
    container_app_table_parse(listing.data(), listing.size(), table);
    ASSERT_EQ(3u, table.rows.size());
    EXPECT_EQ("Tabs\there", container_app_field(table, 0, "display_name"));
    EXPECT_EQ("/run/b\nevil.sock", container_app_field(table, 1, "socket_path"));
    EXPECT_EQ("Back\\slash\r", container_app_field(table, 1, "display_name"));
    EXPECT_EQ("/", container_app_field(table, 1, "icon_path"));
    // A short line and a column that is not there read as empty; the others still count.
    EXPECT_EQ("", container_app_field(table, 2, "icon_path"));
    EXPECT_EQ("", container_app_field(table, 0, "frontend_id"));
    EXPECT_EQ("org.c", container_app_field(table, 2, "service_id"));
    // A socket path with a line feed is refused before anything is written for it.
    EXPECT_FALSE(container_socket_path_ok(container_app_field(table, 1, "socket_path").c_str()));
    EXPECT_TRUE(container_socket_path_ok(container_app_field(table, 0, "socket_path").c_str()));
}

TEST(ContainerApps, ImageAppLinesKeepOnlyWellFormedOnes) {
    // The first three lines are kept, with a matching pair of quotes removed from the path. The
    // others each break one rule: a space in the path, a relative path, port 0, port 65536, a
    // letter in the port, too few fields, too many fields, and a quote that is never closed.
    std::string text = "web\t8080\t/run/web.sock\n"
                       "quoted\t81\t'/run/q.sock'\n"
                       "double\t82\t\"/run/d.sock\"\n"
                       "spaced\t83\t/run/my app.sock\n"
                       "relative\t84\trun/r.sock\n"
                       "zero\t0\t/run/z.sock\n"
                       "high\t65536\t/run/h.sock\n"
                       "letters\t8o\t/run/l.sock\n"
                       "short\t85\n"
                       "extra\t86\t/run/e.sock\tmore\n"
                       "halfquote\t87\t'/run/h.sock\n";
    std::vector<ContainerImageApp> apps;
    container_image_apps_parse(text.data(), text.size(), apps);
    ASSERT_EQ(3u, apps.size());
    EXPECT_EQ("web", apps[0].service_id);
    EXPECT_EQ(8080u, apps[0].port);
    EXPECT_EQ("/run/web.sock", apps[0].socket_path);
    EXPECT_EQ("/run/q.sock", apps[1].socket_path);
    EXPECT_EQ("/run/d.sock", apps[2].socket_path);
}

TEST(ContainerApps, PortMapGivesTheHostPortOfAContainerPort) {
    // The line without an arrow comes before the real mapping of 8080, so accepting it would give
    // 1111 and not 49153.
    std::string map = "80/tcp -> 0.0.0.0:49000\n"
                      "8080/tcp 0.0.0.0:1111\n" // no " -> ": not a mapping
                      "8080/tcp -> 0.0.0.0:49153\n"
                      "8080/tcp -> [::]:49153\n";
    // A host port of 0 means that there is no mapping. 808 is the beginning of 8080 and must not
    // match it, so the whole number has to be compared.
    struct Case {
        uint32_t container_port;
        uint32_t host_port;
    } cases[] = {{8080, 49153}, {80, 49000}, {443, 0}, {808, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(c.host_port, container_port_map_lookup(map.data(), map.size(), c.container_port))
            << c.container_port;
}

// An overview body with app records of the given ids and states; `bad` adds a record whose
// reference points outside the body.
std::string overview_body(const std::vector<std::pair<std::string, std::string>>& apps, bool bad) {
    std::vector<std::string> records;
    for (const auto& [id, state] : apps) {
        // A record starts with 124 fixed bytes and its texts follow them. The id reference is at 0
        // and the state reference at 40, each an offset from the start of the record and then a
        // length. For "org.a" and "running" these are 124 and 5, then 129 and 7.
        std::string record(124, '\0');
        auto put_ref = [&record](size_t at, const std::string& text) {
            uint32_t offset = static_cast<uint32_t>(record.size());
            // The text is appended before data() is taken, since growing the string may move its
            // bytes.
            record += text;
            bytebuf_store_u32(reinterpret_cast<uint8_t*>(record.data()) + at, offset);
            bytebuf_store_u32(reinterpret_cast<uint8_t*>(record.data()) + at + 4,
                              static_cast<uint32_t>(text.size()));
        };
        put_ref(0, id);
        put_ref(40, state);
        records.push_back(record);
    }
    size_t count = records.size() + (bad ? 1 : 0);
    // The body has a 12-byte head with the count at 8, then 8 bytes for each record with its
    // offset and length, then the records. `head` is used only here, before the body grows and may
    // move.
    std::string body(12 + 8 * count, '\0');
    auto* head = reinterpret_cast<uint8_t*>(body.data());
    bytebuf_store_u32(head + 8, static_cast<uint32_t>(count));
    for (size_t i = 0; i < records.size(); i++) {
        // The offset is the body's size before the record is appended. With four entries the first
        // record starts at 12 + 32 = 44, and as it is 136 bytes long, the second starts at 180.
        bytebuf_store_u32(reinterpret_cast<uint8_t*>(body.data()) + 12 + 8 * i,
                          static_cast<uint32_t>(body.size()));
        bytebuf_store_u32(reinterpret_cast<uint8_t*>(body.data()) + 16 + 8 * i,
                          static_cast<uint32_t>(records[i].size()));
        body += records[i];
    }
    // The extra entry is included in the count, but its 4096 bytes would begin at the very end of
    // the body.
    if (bad) {
        bytebuf_store_u32(reinterpret_cast<uint8_t*>(body.data()) + 12 + 8 * records.size(),
                          static_cast<uint32_t>(body.size()));
        bytebuf_store_u32(reinterpret_cast<uint8_t*>(body.data()) + 16 + 8 * records.size(), 4096);
    }
    return body;
}

TEST(ContainerApps, OverviewGivesTheRunningServicesAndSkipsDamagedRecords) {
    std::string body =
        overview_body({{"org.a", "running"}, {"org.b", "stopped"}, {"org.c", "running"}}, true);
    std::vector<std::string> running;
    container_overview_running(reinterpret_cast<const uint8_t*>(body.data()), body.size(), running);
    // The damaged fourth entry is passed over and doesn't spoil the good ones; the result keeps
    // the order of the records.
    EXPECT_EQ((std::vector<std::string>{"org.a", "org.c"}), running);
    // A count that does not fit the body gives nothing.
    bytebuf_store_u32(reinterpret_cast<uint8_t*>(body.data()) + 8, 100000);
    // A count of 100000 would need 800012 bytes for the head and entries alone. `running` still
    // holds two ids from the first call, so an empty list also shows that it is cleared.
    container_overview_running(reinterpret_cast<const uint8_t*>(body.data()), body.size(), running);
    EXPECT_TRUE(running.empty());
}

TEST(ContainerApps, DiscoveryWordsNameServices) {
    // Words may be separated by line feeds, tabs or spaces. The service id is what stands before a
    // known ending, so an ending alone names nothing, and README has no such ending.
    std::string words = "web.sh\n.sh\nnotes.quernregistration\n.quernregistration\nREADME\n"
                        "  tools.sh\tx.quernregistration";
    std::vector<std::string> ids;
    container_discovery_ids(words.data(), words.size(), ids);
    EXPECT_EQ((std::vector<std::string>{"web", "notes", "tools", "x"}), ids);
}

TEST(ContainerApps, IconArchiveKeepsOnlyOneSmallRegularFile) {
    TempFolder folder;
    std::string dir = folder.path.string();
    std::string icon(1000, 'i');
    std::ofstream(dir + "/icon.png") << icon;
    // One byte above the limit, the smallest file that has to be refused for its size.
    std::ofstream(dir + "/big.png") << std::string(container_icon_limit + 1, 'b');
    mkdir((dir + "/tree").c_str(), 0755);
    std::ofstream(dir + "/tree/inner.png") << icon;
    symlink("icon.png", (dir + "/link.png").c_str());
    // With -C the members are stored under their short names, and tar keeps link.png as a link and
    // doesn't follow it. The folder is quoted because the command goes through a shell.
    std::string tar = "tar -cf - -C " + shell_quoted(dir) + " ";
    struct Case {
        std::string members;
        bool kept;
    } cases[] = {{"icon.png", true},
                 {"tree", false},
                 {"big.png", false},
                 {"link.png", false},
                 {"icon.png tree/inner.png", false}};
    for (const Case& c : cases) {
        std::string archive = run_output(tar + c.members);
        // An empty archive would be refused as well, so a tar that failed to run could pass for a
        // correct refusal without this check.
        ASSERT_FALSE(archive.empty()) << c.members;
        ByteBuffer out;
        bool kept = container_icon_tar_member(reinterpret_cast<const uint8_t*>(archive.data()),
                                              archive.size(), container_icon_limit, out);
        EXPECT_EQ(c.kept, kept) << c.members;
        if (kept) EXPECT_EQ(icon, std::string(out.c_str(), out.length));
    }
    // A damaged or cut archive is refused.
    std::string archive = run_output(tar + "icon.png");
    archive[150] ^= 1; // inside the checksum field
    ByteBuffer out;
    EXPECT_FALSE(container_icon_tar_member(reinterpret_cast<const uint8_t*>(archive.data()),
                                           archive.size(), container_icon_limit, out));
    // The first 700 bytes are the 512-byte header and only 188 of the 1000 content bytes, so the
    // size in the header promises more than there is.
    archive = run_output(tar + "icon.png").substr(0, 700);
    EXPECT_FALSE(container_icon_tar_member(reinterpret_cast<const uint8_t*>(archive.data()),
                                           archive.size(), container_icon_limit, out));
}

TEST(ContainerSockets, InContainerPathsThatTheRelayTakes) {
    // The longest path accepted has 107 bytes, which with its ending zero fills the 108 bytes of a
    // Linux socket address. One more byte is refused, as are control characters, "#" and paths
    // that are relative or empty.
    struct Case {
        std::string path;
        bool ok;
    } cases[] = {{"/run/app.sock", true},
                 {"run/app.sock", false},
                 {"", false},
                 {"/run/a\nb.sock", false},
                 {"/run/a\tb.sock", false},
                 {"/run/a#b.sock", false},
                 {"/" + std::string(106, 'a'), true},
                 {"/" + std::string(107, 'a'), false}};
    for (const Case& c : cases)
        EXPECT_EQ(c.ok, container_socket_path_ok(c.path.c_str())) << c.path;
}

TEST(ContainerSockets, AllowlistFolderFollowsOwnerAndPath) {
    // Root's own folder is chosen only if the path lies under /run/user/0/ and the owner is 0 or
    // not known yet. A different owner, or another path owned by root, leads to /etc. The number
    // in the path is compared as text, so "00" is not 0.
    struct Case {
        const char* path;
        const char* owner;
        const char* folder;
    } cases[] = {
        {"/run/user/0/quernhavend-api", "0", "/root/.config/quernssh"},
        {"/run/app/app.sock", "0", "/etc/quernssh"},
        {"/run/user/0/app.sock", "", "/root/.config/quernssh"}, // not made yet
        {"/run/user/0/app.sock", "1000", "/etc/quernssh"},
        {"/run/user/00/app.sock", "0", "/etc/quernssh"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(c.folder, container_allowlist_folder(c.path, c.owner)) << c.path;
}

TEST(ContainerSockets, AllowScriptWritesTheLineOnceAndKeepsTheFilePrivate) {
    TempFolder folder;
    // The folder and the socket path both contain a space and an apostrophe, so the script works
    // only if it quotes both. The folder doesn't exist yet, and the script has to make it.
    std::string dir = folder.path.string() + "/quern ssh's";
    std::string path = "/run/app's socket.sock";
    std::string script = container_allow_script(dir.c_str(), path.c_str());
    ASSERT_FALSE(script.empty());
    // std::system starts a shell of its own, so the script is quoted once more to reach the inner
    // /bin/sh unchanged. The second run finds the line already there and must not add it again.
    for (int i = 0; i < 2; i++)
        ASSERT_EQ(0, std::system(("/bin/sh -c " + shell_quoted(script)).c_str()));
    std::string file = dir + "/http-unix.allow";
    EXPECT_EQ(path + "\n", read_file(file));
    struct stat info {};
    ASSERT_EQ(0, stat(file.c_str(), &info));
    EXPECT_EQ(0600u, info.st_mode & 0777);
}

TEST(ContainerSockets, HostSocketNamesNeverMeetAcrossContainers) {
    // The two ids share their first 8 characters, which name the relay folder. Both containers
    // therefore use one folder, and only the file name can keep their sockets apart.
    const char* a = "0123abcd-0000-0000-0000-000000000001";
    const char* b = "0123abcd-0000-0000-0000-000000000002";
    std::string pa = container_relay_host_path(a, "/run/user/0/quernhavend-api");
    std::string pb = container_relay_host_path(b, "/run/user/0/quernhavend-api");
    EXPECT_EQ(container_relay_folder(a), container_relay_folder(b));
    EXPECT_NE(pa, pb);
    EXPECT_NE(pa, container_relay_host_path(a, "/run/app.sock"));
    // The same container and path must give the same name again, so that a later call finds the
    // socket made by an earlier one.
    EXPECT_EQ(pa, container_relay_host_path(a, "/run/user/0/quernhavend-api"));
    EXPECT_EQ(container_relay_folder(a).size() + 22, pa.size()); // "/" + 16 digits + ".sock"
    EXPECT_NE(std::string::npos, pa.find("/quernhaven-relays/0123abcd/"));
}

TEST(ContainerSockets, BridgeBannerIsRecognised) {
    // The version must be exactly 1, with white space allowed after it. "10" begins with the right
    // text but is another version, so comparing the beginning is not enough.
    struct Case {
        std::string output;
        bool current;
    } cases[] = {
        {"quernhaven-socket-bridge 1\n", true},    {"quernhaven-socket-bridge 1", true},
        {"quernhaven-socket-bridge 1 \r\n", true}, {"quernhaven-socket-bridge 10\n", false},
        {"quernhaven-socket-bridge 2\n", false},   {"", false}};
    for (const Case& c : cases)
        EXPECT_EQ(c.current, container_bridge_current(c.output.data(), c.output.size()))
            << c.output;
}

TEST(ContainerDaemonCall, FrameCarriesRouteQueryAndBody) {
    ByteBuffer frame;
    ASSERT_TRUE(daemon_call_frame(3, "q=1", reinterpret_cast<const uint8_t*>("body"), 4, frame));
    // The frame is 35 bytes: the length word of 4, a fixed part of 24, the query of 3 and the body
    // of 4. The length word doesn't count itself and so holds 31.
    ASSERT_EQ(4u + 24 + 3 + 4, frame.length);
    ApiUiRequest request;
    std::string error;
    ASSERT_EQ(24u + 7, bytebuf_load_u32(frame.data));
    ASSERT_TRUE(api_ui_request_decode(frame.data + 4, frame.length - 4, request, error)) << error;
    EXPECT_EQ(API_UI_REQUEST, bytebuf_load_u16(frame.data + 4));
    EXPECT_EQ(3u, request.route);
    EXPECT_EQ("q=1", request.query);
    EXPECT_EQ("body", request.body);
}

// One answer from a stand-in daemon over a socket pair.
bool exchange(const std::string& answer, uint32_t& status, std::string& body) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
    // The peer reads the whole request before it answers. It then closes its end, so an answer
    // that was cut short ends in an end of stream and doesn't leave the caller waiting.
    std::thread peer([&] {
        uint8_t head[4];
        if (recv(pair[1], head, 4, MSG_WAITALL) == 4) {
            std::string rest(bytebuf_load_u32(head), '\0');
            recv(pair[1], rest.data(), rest.size(), MSG_WAITALL);
            // MSG_NOSIGNAL turns a write to a closed socket into an error, where SIGPIPE would end
            // the whole test program.
            send(pair[1], answer.data(), answer.size(), MSG_NOSIGNAL);
        }
        close(pair[1]);
    });
    ByteBuffer frame, received;
    daemon_call_frame(1, "", nullptr, 0, frame);
    bool ok = daemon_call_exchange(pair[0], frame, &status, &received);
    // The thread uses `pair` and `answer` by reference, so it must finish before the function
    // returns. A thread destroyed without join would also end the program.
    peer.join();
    close(pair[0]);
    body.assign(received.c_str(), received.length);
    return ok;
}

// Puts the 4-byte length in front of the message. `length_change` makes that length differ from
// the real one while the message bytes stay as they are.
std::string framed(const ByteBuffer& message, int64_t length_change = 0) {
    std::string out(4, '\0');
    bytebuf_store_u32(reinterpret_cast<uint8_t*>(out.data()),
                      static_cast<uint32_t>(message.length + length_change));
    out.append(message.c_str(), message.length);
    return out;
}

TEST(ContainerDaemonCall, AnswersAreCheckedBeforeUse) {
    ApiUiAnswer good;
    good.status = 200;
    good.body_kind = 1;
    good.body = "overview bytes";
    ByteBuffer message;
    ASSERT_TRUE(api_ui_answer_encode(message, good));
    std::string valid = framed(message);
    // Each bad answer is the valid one with a single change, so a refusal points to that change.
    // The offsets count the 4-byte length word first, so the message type is at 4 and message
    // offset 20 is at 4 + 20. A length of 20 ends the message just before that field.
    std::string short_length = valid;
    bytebuf_store_u32(reinterpret_cast<uint8_t*>(short_length.data()), 20);
    std::string other_type = valid;
    bytebuf_store_u16(reinterpret_cast<uint8_t*>(other_type.data()) + 4, 108);
    std::string body_outside = valid;
    bytebuf_store_u32(reinterpret_cast<uint8_t*>(body_outside.data()) + 4 + 20, 4096);
    std::string huge = valid;
    // 16 MiB is 16777216, so this length is one byte too many. No such amount is sent, so the
    // length word has to be refused by itself.
    bytebuf_store_u32(reinterpret_cast<uint8_t*>(huge.data()), 16777217);
    struct Case {
        const char* name;
        std::string answer;
        bool ok;
    } cases[] = {
        {"valid", valid, true},          {"length 20", short_length, false},
        {"type 108", other_type, false}, {"body outside", body_outside, false},
        {"over 16 MiB", huge, false},    {"cut short", valid.substr(0, valid.size() - 3), false}};
    // The cut answer keeps its full length word but lacks 3 bytes, so the exchange has to notice
    // that the stream ended early. Status and body are compared only for the valid answer.
    for (const Case& c : cases) {
        uint32_t status = 0;
        std::string body;
        EXPECT_EQ(c.ok, exchange(c.answer, status, body)) << c.name;
        if (c.ok) {
            EXPECT_EQ(200u, status);
            EXPECT_EQ("overview bytes", body);
        }
    }
}

} // namespace
