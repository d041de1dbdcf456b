// Writes hand-built registry images of every layout into a folder (seeds for the registry
// reader's fuzz target, and files to try the reader on by hand).
#include "tests/common/registry_fixture.h"

#include <cstdio>
#include <string>

// An existing file is replaced, but the folder must already exist. The file is closed even after a
// short write, and the result of fclose counts because buffered bytes may fail only then.
static bool save(const std::string& folder, const char* name, const std::vector<uint8_t>& bytes) {
    std::string path = folder + "/" + name;
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && ok;
}

// Each pair gives a table's record size and record count. The fixture calls must follow in table
// order and match the counts: {80, 2} is filled by the two frontends, while {32, 0} has no call.
static std::vector<uint8_t> current_layout() {
    RegistryFixture f({{68, 1}, {80, 2}, {32, 0}, {32, 1}, {96, 1}, {56, 1}, {32, 1}, {120, 1}});
    fixture_backend(f, "svc", "svc", "svc.service", "/u/svc.service", 1);
    fixture_frontend(f, "svc:web", "svc", "Web", "/i.png", 1, 0, 2, "/app", "h", 8443, "");
    fixture_frontend(f, "svc:sock", "svc", "Sock", "", 2, 0, 1, "/", "/run/s.sock", 0, "/x.sock");
    fixture_log_path(f, "/var/log/svc.log", "svc");
    fixture_content_type(f, "svc", "public.png", "PNG", {"public.image", ""}, {"png"},
                         {"image/png"});
    fixture_opener(f, "public.png", "svc:web", "?file={file}", 1, 3);
    fixture_resource(f, "key", {1, 2, 3});
    fixture_container(f, "c1", "Box", "docker", "qh-c1", 1, 2, 2048, 0xD, "/ctx", false);
    return f.image();
}

// The sizes choose the helpers: the 84-byte record needs fixture_backend_84, and 97 is passed on
// to fixture_frontend_old to match its table.
static std::vector<uint8_t> three_tables() {
    RegistryFixture f({{84, 1}, {97, 1}, {32, 1}});
    fixture_backend_84(f, "old", "Old", "retired", "old.service", "/p", 1);
    fixture_frontend_old(f, 97, "https://h:8443/app?x=1", "old", "App", "", 1, 80, "", "");
    fixture_log_path(f, "/var/log/old.log", "old");
    return f.image();
}

static std::vector<uint8_t> seven_tables() {
    RegistryFixture f({{68, 0}, {113, 1}, {32, 0}, {32, 0}, {112, 1}, {48, 1}, {32, 1}});
    fixture_frontend_old(f, 113, "/ui", "s", "S", "", 2, 0, "/run/s.sock", "s:ui");
    // The trailing 112 matches the {112, 1} table; current_layout leaves this argument out for its
    // 96-byte records.
    fixture_content_type(f, "s", "public.text", "", {}, {"txt"}, {"text/plain"}, 112);
    f.zeros(48); // an opener of the older size
    fixture_resource(f, "k", {});
    return f.image();
}

// The seven leading tables are empty, so both containers belong to {104, 2}. Their last argument
// is true for this size, where current_layout passes false for 120 bytes.
static std::vector<uint8_t> old_containers() {
    RegistryFixture f({{68, 0}, {80, 0}, {32, 0}, {32, 0}, {96, 0}, {56, 0}, {32, 0}, {104, 2}});
    fixture_container(f, "a", "A", "docker", "rt", 5, 1, 2, 1, "", true);
    fixture_container(f, "b", "B", "wsl", "rt-b", 6, 0, 512, 2, "", true);
    return f.image();
}

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "Usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    std::string folder = argv[1];
    // The chain stops at the first file that cannot be saved, leaving the earlier ones in place.
    // The last image has all eight tables with no records.
    bool ok = save(folder, "current", current_layout()) &&
              save(folder, "three-tables", three_tables()) &&
              save(folder, "seven-tables", seven_tables()) &&
              save(folder, "old-containers", old_containers()) &&
              save(folder, "empty",
                   RegistryFixture(
                       {{68, 0}, {80, 0}, {32, 0}, {32, 0}, {96, 0}, {56, 0}, {32, 0}, {120, 0}})
                       .image());
    if (!ok) std::perror(folder.c_str());
    return ok ? 0 : 1;
}
