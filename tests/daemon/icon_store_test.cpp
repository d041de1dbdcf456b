// The icon cache, the web icon store with route 14, icon bytes in records and the QuernSSH
// endpoint icons, run against real files in a temporary home.
#include "common/hash.h"
#include "common/icon_png.h"
#include "common/sys_calls.h"
#include "daemon/icon_quernssh.h"
#include "daemon/icon_store.h"
#include "tests/common/temp_folder.h"
#include "tests/daemon/icon_pattern.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
const std::string kFixtures = QH_ICON_FIXTURES;

// Points a variable at a folder for one test and puts the old value back.
struct EnvGuard {
    std::string name;
    std::string old;
    // Tells a variable that was unset from one set to an empty string, so that the destructor
    // restores the right state.
    bool had;
    EnvGuard(const char* n, const std::string& value) : name(n) {
        const char* v = std::getenv(n);
        had = v != nullptr;
        // Copied before setenv(), which may invalidate the pointer that getenv() returned.
        if (had) old = v;
        setenv(n, value.c_str(), 1);
    }
    ~EnvGuard() {
        if (had)
            setenv(name.c_str(), old.c_str(), 1);
        else
            unsetenv(name.c_str());
    }
};

// Reads in binary mode because the content is compared byte for byte and hashed. A file that
// cannot be opened gives an empty string.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Replaces any earlier content. The temporary stream closes at the end of the statement, so the
// file can be read, given another mode or looked up straight away.
void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Writes a real PNG of the given size and returns its path. The pattern depends only on the size,
// so two icons of the same size have the same pixels.
std::string make_icon(const TempFolder& folder, const std::string& name, uint32_t w, uint32_t h) {
    std::string path = folder.file(name);
    char message[256] = "";
    std::vector<uint8_t> pixels = icon_pattern(w, h);
    EXPECT_TRUE(icon_png_encode(path.c_str(), w, h, pixels.data(), message, sizeof message));
    return path;
}

// A folder that was never created counts as 0, the same as an empty one, so tests can ask before
// anything has been cached.
size_t entries_in(const std::string& folder) {
    std::error_code ignored;
    if (!fs::is_directory(folder, ignored)) return 0;
    size_t n = 0;
    for (auto it = fs::directory_iterator(folder, ignored); it != fs::directory_iterator(); ++it)
        n++;
    return n;
}

// Computes the 64-bit FNV-1a hash separately from the store, so a change to the store's keys makes
// the tests fail. The product is meant to wrap at 64 bits. Reading bytes as unsigned matters: a
// negative char would flip the upper bits of the hash as well.
uint64_t fnv1a(const std::string& bytes) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

// The cache folder follows XDG_CACHE_HOME only for a daemon that is not root: stand in for one.
struct NotRoot {
    NotRoot() {
        // Replaces only this entry of the shared table. The process keeps its real user, so files
        // it creates still belong to that user.
        sys_calls.geteuid = [] { return uid_t(1000); };
    }
    // Puts the whole table back, not just the one entry.
    ~NotRoot() { sys_calls = sys_calls_real(); }
};

// The member order matters. The folder must exist before the guards, whose values are paths inside
// it. Destruction runs backwards: the variables are restored first, then the folder goes, and the
// real geteuid() comes back last.
struct Home {
    NotRoot not_root;
    TempFolder folder;
    EnvGuard cache{"XDG_CACHE_HOME", folder.file("cache")};
    EnvGuard home{"QUERNHAVEN_HOME", folder.file("product")};
    EnvGuard config{"XDG_CONFIG_HOME", folder.file("config")};
};

TEST(IconCache, LargeIconIsCachedOncePerFileVersion) {
    Home home;
    std::string source = make_icon(home.folder, "wide.png", 512, 256);
    std::string cached = icon_frontend_cached(source);
    // Getting the source path back is how icon_frontend_cached() says that it cached nothing, so
    // this check comes before the path is examined.
    ASSERT_NE(cached, source);
    // rfind() with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(cached.rfind(home.folder.file("cache") + "/quernhaven/frontend-icons/v1/", 0), 0u)
        << cached;
    uint32_t w = 0, h = 0;
    char message[256] = "";
    ASSERT_TRUE(icon_png_read_size(cached.c_str(), &w, &h, message, sizeof message));
    // 512 x 256 fitted into 96 gives 256 * 96 / 512 = 48 for the height.
    EXPECT_EQ(w, 96u);
    EXPECT_EQ(h, 48u);
    struct stat first {
    }, again{};
    ASSERT_EQ(stat(cached.c_str(), &first), 0);
    ASSERT_EQ(icon_frontend_cached(source), cached);
    ASSERT_EQ(stat(cached.c_str(), &again), 0);
    // A copy written anew and renamed into place would have another inode, even under the same
    // name.
    EXPECT_EQ(first.st_ino, again.st_ino) << "reused, not made again";

    // Edited in place: a new modification time names a new cached file.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 5}};
    ASSERT_EQ(utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
    std::string edited = icon_frontend_cached(source);
    EXPECT_NE(edited, cached);
    EXPECT_NE(edited, source);
    // The copy made for the old modification time is still there, so the edit adds a file and
    // replaces none.
    EXPECT_EQ(entries_in(home.folder.file("cache") + "/quernhaven/frontend-icons/v1"), 2u);
}

TEST(IconCache, UnusableIconsStayUncached) {
    Home home;
    std::string broken = home.folder.file("broken.png");
    std::string head = read_file(make_icon(home.folder, "head.png", 200, 200));
    // The signature and header chunk take 33 bytes, so 60 keep a readable size of 200 x 200 and
    // cut the file in what follows. The icon therefore looks worth resizing, and the failure comes
    // only during the resize.
    write_file(broken, head.substr(0, 60));
    struct Case {
        const char* name;
        std::string path;
    };
    // Each row stops at a different point, but all expect the same result: the path that was
    // passed in. The small icon's longer side is already 96.
    const Case cases[] = {
        {"small enough already", make_icon(home.folder, "small.png", 96, 64)},
        {"wider than 16384", kFixtures + "/wide-16385.png"},
        {"more pixels than the cache decodes", kFixtures + "/big-4100.png"},
        {"not a PNG", home.folder.file("missing.png")},
        {"damaged after its header", broken},
    };
    for (const Case& c : cases) {
        // Capturing starts and ends within each round, so one case's output cannot be taken for
        // another's.
        testing::internal::CaptureStderr();
        EXPECT_EQ(icon_frontend_cached(c.path), c.path) << c.name;
        std::string err = testing::internal::GetCapturedStderr();
        // Only the damaged file has its message checked, with its path in it. What the other cases
        // print is left open.
        if (c.path == broken) {
            EXPECT_NE(err.find("Could not resize frontend icon " + broken + ": "),
                      std::string::npos)
                << err;
        }
    }
    // The failed resize left no temporary file behind.
    EXPECT_EQ(entries_in(home.folder.file("cache") + "/quernhaven/frontend-icons/v1"), 0u);
}

TEST(IconWebStore, StoresByContentKeyAndServesRoute14) {
    Home home;
    std::string icon = make_icon(home.folder, "i.png", 40, 30);
    std::string key;
    ASSERT_TRUE(icon_web_store(icon, key));
    // Sixteen digits and the terminator. The format pads with zeros, so a hash with leading zeros
    // still gives a key of full length.
    char expected[17];
    std::snprintf(expected, sizeof expected, "%016llx",
                  static_cast<unsigned long long>(fnv1a(read_file(icon))));
    EXPECT_EQ(key, expected);
    std::string stored = icon_web_dir() + "/" + key + ".png";
    // The original bytes are kept: unlike the frontend cache, the store does not resize or encode
    // the icon again.
    EXPECT_EQ(read_file(stored), read_file(icon));
    struct stat status {};
    ASSERT_EQ(stat(stored.c_str(), &status), 0);
    // The stored copy is readable by its owner only, whatever mode the source file had.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(entries_in(icon_web_dir()), 1u) << "no temporary file left";

    // A 64-digit key (the container snapshot's icons) is served from the same folder.
    std::string long_key(64, 'a');
    // Written straight into the folder, because icon_web_store() made a 16-digit key above. The
    // content is no PNG and is still expected back, so serving goes by name and does not look at
    // the bytes.
    write_file(icon_web_dir() + "/" + long_key + ".png", "long key icon");
    std::string upper = key;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string query;
        uint32_t status;
        std::string body;
    };
    // The refused keys differ in kind: upper case, 15 digits, a letter that is no hex digit, a
    // well-formed key without a file, and no key at all. They all get the same answer.
    const Case cases[] = {
        {"key=" + key, 200, read_file(icon)},
        {"key=" + long_key, 200, "long key icon"},
        {"key=" + upper, 404, "Icon not found.\n"},
        {"key=" + key.substr(1), 404, "Icon not found.\n"},
        {"key=0123456789abcdeg", 404, "Icon not found.\n"},
        {"key=0000000000000000", 404, "Icon not found.\n"},
        {"", 404, "Icon not found.\n"},
    };
    for (const Case& c : cases) {
        UiResponse response;
        // Starts from a status that no case expects, so 200 or 404 can only have been set by the
        // call.
        response.status = 500;
        response.body_kind = UI_BODY_TEXT;
        icon_serve_web_icon(c.query.c_str(), response);
        EXPECT_EQ(response.status, c.status) << c.query;
        // Built with the length because PNG data contains zero bytes, where a plain C string would
        // end.
        EXPECT_EQ(std::string(response.body.c_str(), response.body.length), c.body) << c.query;
        EXPECT_EQ(response.body_kind, c.status == 200 ? UI_BODY_PNG : UI_BODY_TEXT) << c.query;
    }
}

TEST(IconWebStore, AnExistingIconOfTheKeyIsKept) {
    Home home;
    std::string icon = make_icon(home.folder, "i.png", 20, 20);
    char key[17];
    // The key is worked out before anything is stored, so that a file can be waiting under exactly
    // that name.
    std::snprintf(key, sizeof key, "%016llx",
                  static_cast<unsigned long long>(fnv1a(read_file(icon))));
    // Nothing has been stored yet, so the test makes the folder itself. The call returns true only
    // when it creates something, which also confirms that the home started empty.
    ASSERT_TRUE(fs::create_directories(icon_web_dir()));
    write_file(icon_web_dir() + "/" + key + ".png", "already here");
    std::string got;
    EXPECT_TRUE(icon_web_store(icon, got));
    EXPECT_EQ(got, key);
    // The marker text differs from the icon, so writing the file again would show. The store still
    // reports success and hands out the key.
    EXPECT_EQ(read_file(icon_web_dir() + "/" + key + ".png"), "already here");
    // Too large for the store: no key.
    write_file(home.folder.file("big.bin"), std::string(524289, 'x'));
    // The file is 524289 bytes, one more than 512 KiB. `got` still holds the earlier key at this
    // point, so the check after this shows that a failure clears it.
    EXPECT_FALSE(icon_web_store(home.folder.file("big.bin"), got));
    EXPECT_TRUE(got.empty());
}

TEST(IconPutFile, OnlyUsableFilesGiveBytes) {
    TempFolder folder;
    write_file(folder.file("ok.png"), "icon bytes");
    write_file(folder.file("empty.png"), "");
    // One byte more than 1 MiB, while icon_web_store() is expected to refuse a file at 524289
    // bytes already.
    write_file(folder.file("huge.png"), std::string(1048577, 'x'));
    fs::create_directory(folder.file("dir.png"));
    struct Case {
        std::string path, bytes;
    };
    // The accepted file is plain text, so the content does not have to be a PNG. Empty, oversized,
    // missing, a folder and an empty path all end as no bytes.
    const Case cases[] = {{folder.file("ok.png"), "icon bytes"}, {folder.file("empty.png"), ""},
                          {folder.file("huge.png"), ""},         {folder.file("dir.png"), ""},
                          {folder.file("missing.png"), ""},      {"", ""}};
    for (const Case& c : cases) {
        ByteBuffer record;
        // The record starts as 16 zero bytes and its reference takes bytes 8 to 15: the offset
        // first, then the length.
        ASSERT_TRUE(bytebuf_append_zeros(record, 16));
        // Succeeds for unusable files too. They show as a length of 0, so one bad icon does not
        // spoil the whole record.
        ASSERT_TRUE(icon_put_file(record, 8, c.path));
        uint32_t offset = bytebuf_load_u32(record.data + 8);
        uint32_t length = bytebuf_load_u32(record.data + 12);
        // Checked before the bytes are read, and in 64 bits so that the sum cannot wrap.
        ASSERT_LE(uint64_t(offset) + length, record.length);
        EXPECT_EQ(std::string(record.c_str() + offset, length), c.bytes) << c.path;
    }
}

// Gives the file name under which an endpoint's icon is looked up: the SHA-256 of the key text in
// hex, then ".png". The buffer holds 64 digits and the terminator that the conversion to a string
// relies on.
std::string digest_name(const std::string& key) {
    char hex[65];
    EXPECT_TRUE(sha256_hex(key.data(), key.size(), hex));
    return std::string(hex) + ".png";
}

TEST(QuernsshEndpointIcons, KeysFollowTheEndpointRules) {
    struct Case {
        const char* socket;
        const char* host;
        int port;
        const char* key; // absent: no key
    };
    // A socket path wins over host and port, as the first row shows. Without one, an empty host
    // and the loopback spellings all become localhost, and other names are put in lower case.
    // Ports outside 1 to 65535, a slash in the host, and a relative path or a line break in the
    // socket give no key.
    const Case cases[] = {
        {"/run/app.sock", "example", 80, "unix /run/app.sock"},
        {"", "127.0.0.1", 8080, "tcp localhost 8080"},
        {"", "LOCALHOST", 8080, "tcp localhost 8080"},
        {"", "[::1]", 8080, "tcp localhost 8080"},
        {"", "", 8080, "tcp localhost 8080"},
        {"", "Example.ORG", 443, "tcp example.org 443"},
        {"", "a/b", 80, nullptr},
        {"", "host", 0, nullptr},
        {"", "host", 65536, nullptr},
        {"relative.sock", "", 0, nullptr},
        {"/run/a\nb", "", 0, nullptr},
    };
    for (const Case& c : cases) {
        std::string key;
        EXPECT_EQ(sshpub_endpoint_key(c.socket, c.host, c.port, key), c.key != nullptr)
            << c.socket << " " << c.host;
        // Guards the comparison, since a null expected key cannot be compared with a string.
        if (c.key) {
            EXPECT_EQ(key, c.key);
        }
    }
}

TEST(QuernsshEndpointIcons, OnlyPrivateRegularPngFilesAreFound) {
    Home home;
    std::string folder = home.folder.file("config") + "/quernssh/endpoint-icons";
    std::string png = read_file(kFixtures + "/palette.png");
    // Each value except Good breaks a single condition and leaves the rest as in the good case, so
    // a refusal points to that condition.
    enum Setup { Good, OtherOwner, GroupWritable, EightBytes, FolderLink, NotPng };
    struct Case {
        const char* name;
        Setup setup;
    };
    const Case cases[] = {{"good", Good},
                          {"owned by another uid", OtherOwner},
                          {"mode 0664", GroupWritable},
                          {"an 8-byte file", EightBytes},
                          {"a link in place of the folder", FolderLink},
                          {"no PNG signature", NotPng}};
    for (const Case& c : cases) {
        std::error_code ignored;
        fs::remove_all(home.folder.file("config"), ignored);
        // Removed separately, because deleting the config folder removes the link inside it but
        // not the folder it points to.
        fs::remove_all(home.folder.file("real"), ignored);
        std::string target = c.setup == FolderLink ? home.folder.file("real") : folder;
        ASSERT_TRUE(fs::create_directories(target));
        // Sets the mode explicitly, since a new folder's mode depends on the umask of whoever runs
        // the test.
        ASSERT_EQ(chmod(target.c_str(), 0700), 0);
        if (c.setup == FolderLink) {
            // Creates only the parent, so that the last part of the path is free to become the
            // link.
            ASSERT_TRUE(fs::create_directories(home.folder.file("config") + "/quernssh"));
            ASSERT_EQ(symlink(target.c_str(), folder.c_str()), 0);
        }
        std::string file = target + "/" + digest_name("tcp localhost 8080");
        // Eight bytes are just the PNG signature with no image after it. The file without a
        // signature keeps the full size, so its length cannot be what gets it refused.
        std::string bytes = c.setup == EightBytes ? png.substr(0, 8)
                            : c.setup == NotPng   ? std::string(png.size(), 'x')
                                                  : png;
        write_file(file, bytes);
        // Set after writing, because the umask would otherwise decide whether the group may write.
        ASSERT_EQ(chmod(file.c_str(), c.setup == GroupWritable ? 0664 : 0600), 0);
        if (c.setup == OtherOwner) {
            if (getuid() != 0) continue; // only root can give a file away
            ASSERT_EQ(chown(file.c_str(), 54321, 54321), 0);
        }
        std::string found;
        bool ok = sshpub_endpoint_icon_find("", "127.0.0.1", 8080, found);
        EXPECT_EQ(ok, c.setup == Good) << c.name;
        // A refused icon must also leave the path empty, so a caller that looks only at the string
        // does not get an unusable file.
        EXPECT_EQ(found, c.setup == Good ? file : "") << c.name;
    }
}

} // namespace
