/*
 * Compares dotted version texts, reads installed version files and keeps the stamp files that
 * record the last update check. Version files and stamps are both read through first_line, which
 * trims the text and cuts it to the fixed buffer. update_mark_checked writes the stamps that
 * update_check_due reads, and both get the file name from update_stamp_path, so a schedule leads
 * both to the same file.
 */
#include "daemon/version_files.h"

#include "common/daemon_paths.h"
#include "common/file_util.h"
#include "common/str_util.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>
#include <sys/stat.h>

namespace {

constexpr size_t kMaxParts = 8;
constexpr size_t kSuffixSize = 64;

// Cuts before trimming the end, so a space that the cut leaves last is dropped too. The size must
// be at least 1, as size - 1 would wrap at 0.
void trim_copy(const char* text, char* out, size_t size) {
    const char* p = text ? text : "";
    while (*p && str_is_space(static_cast<unsigned char>(*p)))
        p++;
    size_t n = std::strlen(p);
    if (n > size - 1) n = size - 1;
    while (n > 0 && str_is_space(static_cast<unsigned char>(p[n - 1])))
        n--;
    std::memcpy(out, p, n);
    out[n] = '\0';
}

struct VersionPart {
    uint64_t number = 0;
    char suffix[kSuffixSize] = {};
};

// Splits off the part at *cursor (up to the next "." or the end) and advances past its dot.
VersionPart next_part(const char*& cursor) {
    VersionPart part;
    const char* end = std::strchr(cursor, '.');
    if (!end) end = cursor + std::strlen(cursor);
    const char* p = cursor;
    // "3-rc" gives number 3 and suffix "rc". A part without a leading digit, such as "rc1", gives
    // number 0 and keeps its whole text as suffix.
    bool has_number = p < end && std::isdigit(static_cast<unsigned char>(*p));
    uint64_t value = 0;
    bool too_big = false;
    while (p < end && std::isdigit(static_cast<unsigned char>(*p))) {
        if (!too_big) value = value * 10 + static_cast<uint64_t>(*p - '0');
        // Adding stops once the value passes 1000000, so a long run of digits cannot overflow. The
        // digits are still skipped, and the part counts as number 0.
        if (value > 1000000) too_big = true;
        p++;
    }
    part.number = has_number && !too_big ? value : 0;
    const char* suffix = has_number ? p : cursor;
    if (has_number) {
        while (suffix < end && (*suffix == '+' || *suffix == '-' || *suffix == '_'))
            suffix++;
    }
    size_t n = static_cast<size_t>(end - suffix);
    if (n > kSuffixSize - 1) n = kSuffixSize - 1;
    std::memcpy(part.suffix, suffix, n);
    part.suffix[n] = '\0';
    // At the end the cursor stays on the NUL, so further calls return 0 with an empty suffix. That
    // makes "1.2" equal to "1.2.0".
    cursor = *end ? end + 1 : end;
    return part;
}

// An empty suffix ranks 3, which puts "1.0-rc" before "1.0" and "1.0-beta" before "1.0-rc".
int suffix_rank(const char* suffix) {
    if (strcasecmp(suffix, "dev") == 0 || strcasecmp(suffix, "alpha") == 0) return 0;
    if (strcasecmp(suffix, "beta") == 0) return 1;
    if (strcasecmp(suffix, "rc") == 0) return 2;
    return 3;
}

int sign(int v) {
    return v < 0 ? -1 : v > 0 ? 1 : 0;
}

// The first line of a small file, cut to the buffer; false when it cannot be read.
bool first_line(const std::string& path, char out[VERSION_TEXT_SIZE]) {
    out[0] = '\0';
    FILE* in = std::fopen(path.c_str(), "re");
    if (!in) return false;
    char line[VERSION_TEXT_SIZE];
    bool ok = std::fgets(line, sizeof line, in) != nullptr;
    std::fclose(in);
    if (!ok) return false;
    line[std::strcspn(line, "\r\n")] = '\0';
    trim_copy(line, out, VERSION_TEXT_SIZE);
    return true;
}

std::string install_path(const char* leaf) {
    char folder[PATH_TEXT_SIZE];
    path_install_dir(folder, sizeof folder);
    return std::string(folder) + "/" + leaf;
}

int64_t now_seconds() {
    time_t now = std::time(nullptr);
    return static_cast<int64_t>(now);
}

} // namespace

int update_version_compare(const char* a, const char* b) {
    char left[VERSION_TEXT_SIZE], right[VERSION_TEXT_SIZE];
    trim_copy(a, left, sizeof left);
    trim_copy(b, right, sizeof right);
    const char* pa = left;
    const char* pb = right;
    // The first difference decides: number, then suffix rank, then suffix text without regard to
    // case. Parts after the eighth are not compared.
    for (size_t i = 0; i < kMaxParts; i++) {
        VersionPart x = next_part(pa), y = next_part(pb);
        if (x.number != y.number) return x.number < y.number ? -1 : 1;
        int rank = suffix_rank(x.suffix) - suffix_rank(y.suffix);
        if (rank != 0) return sign(rank);
        int text = strcasecmp(x.suffix, y.suffix);
        if (text != 0) return sign(text);
    }
    return 0;
}

void update_installed_product_version(char out[VERSION_TEXT_SIZE]) {
    // The result can be ignored because first_line empties the buffer before it tries to open the
    // file.
    first_line(install_path("version"), out);
}

bool update_installed_app_version(const char* app_id, bool system, char out[VERSION_TEXT_SIZE]) {
    out[0] = '\0';
    if (!app_id || !*app_id || std::strchr(app_id, '/')) return false;
    char folder[PATH_TEXT_SIZE];
    if (system)
        std::snprintf(folder, sizeof folder, "/opt/quernhaven/%s", app_id);
    else
        path_app_dir(app_id, folder, sizeof folder);
    // Read into a local buffer so that out stays empty when the line is not a version token.
    char line[VERSION_TEXT_SIZE];
    if (!first_line(std::string(folder) + "/version", line) || !str_is_version_token(line))
        return false;
    std::snprintf(out, VERSION_TEXT_SIZE, "%s", line);
    return true;
}

std::string update_stamp_path(const char* schedule) {
    std::string name = schedule && *schedule ? schedule : "day";
    if (name.size() > 63) name.resize(63);
    for (char& c : name) {
        bool kept = std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
        // The test for 128 and above keeps the name ASCII in every locale; a multi-byte character
        // becomes one dash per byte.
        if (!kept || static_cast<unsigned char>(c) >= 128) c = '-';
    }
    return install_path(("last-update-check-" + name).c_str());
}

void update_mark_checked(const char* schedule) {
    static const char* const order[] = {"day", "week", "month"};
    int upto = -1;
    for (int i = 0; i < 3; i++) {
        if (schedule && std::strcmp(schedule, order[i]) == 0) upto = i;
    }
    if (upto < 0) return;
    int64_t now = now_seconds();
    // update_check_due takes a stamp of 0 or less as no stamp, so the smallest value written is 1.
    if (now <= 0) now = 1;
    char text[32];
    std::snprintf(text, sizeof text, "%lld\n", static_cast<long long>(now));
    std::string folder = path_folder_of(update_stamp_path("day"));
    path_mkdir_all(folder.c_str());
    for (int i = 0; i <= upto; i++) {
        std::string path = update_stamp_path(order[i]);
        file_write_atomic(path.c_str(), text, std::strlen(text), 0644);
    }
}

bool update_check_due(const char* schedule, int64_t interval_s) {
    char line[VERSION_TEXT_SIZE];
    if (!first_line(update_stamp_path(schedule), line)) return true;
    char* end = nullptr;
    long long stamp = std::strtoll(line, &end, 10);
    if (end == line || stamp <= 0) return true;
    int64_t now = now_seconds();
    if (now <= 0) return true;
    return now - stamp >= interval_s;
}

const char* update_due_schedule() {
    // Longest first, because marking "month" also renews the week and day stamps, so one check
    // covers all three. The month is 30 days of 86400 seconds.
    if (update_check_due("month", 2592000)) return "month";
    if (update_check_due("week", 604800)) return "week";
    if (update_check_due("day", 86400)) return "day";
    return nullptr;
}
