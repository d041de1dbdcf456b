/*
 * Parses the text that discovery collects and writes the environment directory, working on memory
 * alone. The listing parser turns a runtime's JSON lines into entries; the two name tests then
 * tell whether an unregistered container can be adopted or restored, and the names-file parser
 * supplies the settings of a restored one. Bad listing lines are skipped one by one, while the
 * name tests and the names-file parser answer false for their whole input.
 */
#include "windows/containers/winctr_discovery.h"

#include "common/json_reader.h"
#include "common/value_tree.h"

#include <cstdio>
#include <cstring>

bool ctrhost_line_listed(const char* list, const char* name) {
    if (!list || !name) return false;
    size_t n = std::strlen(name);
    const char* line = list;
    while (true) {
        // CR and LF each end a line, so CRLF yields an extra empty line between names. For
        // "Ubuntu\r\nDebian" the lengths are 6, 0 and 6. The last line is compared before the null
        // byte ends the search.
        size_t length = std::strcspn(line, "\r\n");
        if (length == n && std::memcmp(line, name, n) == 0) return true;
        if (!line[length]) return false;
        line += length + 1;
    }
}

namespace {

bool lower_hex(const std::string& text) {
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::string member(const ValueNode* object, const char* key, bool* present = nullptr) {
    ValueText text(value_object_get_string(object, key));
    if (present) *present = text.get() != nullptr;
    return text ? text.get() : "";
}

// Walks the comma-separated labels and matches the 30-character key with its "=" only at the start
// of a label; in "a=1,org.quernhaven.tracing-worker=x" the second label, from index 4, matches.
bool tracing_worker(const std::string& labels) {
    size_t start = 0;
    while (start <= labels.size()) {
        size_t end = labels.find(',', start);
        if (end == std::string::npos) end = labels.size();
        if (labels.compare(start, 30, "org.quernhaven.tracing-worker=") == 0 && end - start >= 30)
            return true;
        start = end + 1;
    }
    return false;
}

} // namespace

std::vector<ListedContainer> winctr_listing_parse(const char* text, size_t length, bool docker) {
    std::vector<ListedContainer> out;
    size_t start = 0;
    while (text && start < length) {
        const char* end = static_cast<const char*>(std::memchr(text + start, '\n', length - start));
        size_t stop = end ? static_cast<size_t>(end - text) : length;
        ValuePtr line(json_parse_object(text + start, stop - start));
        start = stop + 1;
        if (!line || line->kind != ValueKind::Object) continue;
        if (docker && tracing_worker(member(line.get(), "Labels"))) continue;
        bool has_state = false;
        ListedContainer entry;
        entry.id = member(line.get(), "ID");
        entry.names = member(line.get(), "Names");
        entry.state = member(line.get(), "State", &has_state);
        entry.image = member(line.get(), "Image");
        // The image later goes into a Dockerfile's FROM line, where a line break would add further
        // instructions.
        if (entry.image.find_first_of("\r\n") != std::string::npos) entry.image.clear();
        if (entry.id.size() != 64 || !lower_hex(entry.id) || entry.names.empty() || !has_state)
            continue;
        out.push_back(std::move(entry));
    }
    return out;
}

bool winctr_adoption_record_id(const std::string& names, std::string& record_id) {
    // 49 is 11 for the prefix, 36 for the id, a dash and at least one digit; the dash sits at 11 +
    // 36 = 47. The id itself is not checked here: adopt compares it with the records.
    if (names.size() < 49 || names.compare(0, 11, "quernhaven-") != 0 || names[47] != '-')
        return false;
    for (size_t i = 48; i < names.size(); i++) {
        if (names[i] < '0' || names[i] > '9') return false;
    }
    record_id = names.substr(11, 36);
    return true;
}

bool winctr_restore_uuid(const std::string& names, std::string& uuid) {
    // Exactly 11 + 36 characters, so a name with a rebuild suffix never passes here. Both letter
    // cases are accepted and kept.
    if (names.size() != 47 || names.compare(0, 11, "quernhaven-") != 0) return false;
    std::string id = names.substr(11);
    for (size_t i = 0; i < id.size(); i++) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        char c = id[i];
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (dash ? c != '-' : !hex) return false;
    }
    uuid = id;
    return true;
}

bool winctr_names_file_parse(const char* text, size_t length, ContainerNamesFile& out) {
    if (!text || length > container_names_file_limit) return false;
    std::string whole(text, length);
    size_t feed = whole.find('\n');
    if (feed == std::string::npos) return false;
    // `out` is reset before the checks, so its content counts only when the result is true.
    out = ContainerNamesFile{};
    out.name = whole.substr(0, feed);
    if (out.name.empty() || out.name.size() > 200 ||
        out.name.find_first_of("\r\t") != std::string::npos ||
        out.name.find('\0') != std::string::npos)
        return false;
    std::string rest = whole.substr(feed + 1);
    unsigned cpus = 4, memory = 8192;
    char unit[3] = "";
    std::sscanf(rest.c_str(), "%u\n%u\n%2s", &cpus, &memory, unit);
    // Widened first so the product cannot wrap: 4194303 GB gives 4294966272 MB and passes, 4194304
    // GB gives 4294967296 and is refused. For "dev\n2\n4\ngb" the result is 2 CPUs and 4096 MB.
    uint64_t mb = memory;
    // A size in GB that does not fit in 32 bits once in MB makes the file invalid, not small.
    if (std::strcmp(unit, "mb") != 0) mb *= 1024;
    if (mb > UINT32_MAX) return false;
    out.cpus = cpus;
    out.memory_mb = static_cast<uint32_t>(mb);
    return true;
}

bool winctr_environment_directory_write(const std::vector<DirectoryEntry>& entries,
                                        ByteBuffer& out) {
    bytebuf_free(out);
    uint64_t count = entries.size();
    // Offset where the strings begin, after the 48-byte header and the entries: 192 for two
    // containers. The count limit below keeps it within 32 bits.
    uint64_t strings = 48 + 72 * count;
    if (count > 0xffffff || !bytebuf_append_zeros(out, strings)) return false;
    uint8_t* d = out.data;
    std::memcpy(d, "QHED", 4);
    bytebuf_store_u32(d + 4, 1);
    bytebuf_store_u32(d + 12, static_cast<uint32_t>(count));
    bytebuf_store_u32(d + 16, 72);
    bytebuf_store_u32(d + 20, 48);
    bytebuf_store_u32(d + 24, static_cast<uint32_t>(strings));
    bytebuf_store_u32(d + 32, static_cast<uint32_t>(strings)); // the empty message
    for (uint64_t i = 0; i < count; i++) {
        const DirectoryEntry& e = entries[i];
        const std::string* texts[4] = {&e.id, &e.name, nullptr, &e.runtime_id};
        const char* fixed[9] = {nullptr,
                                nullptr,
                                e.docker ? "docker" : "wslc",
                                nullptr,
                                e.running ? "running" : "stopped",
                                "",
                                "",
                                "",
                                ""};
        for (int k = 0; k < 9; k++) {
            const char* text = k < 4 && texts[k] ? texts[k]->c_str() : fixed[k];
            size_t length = k < 4 && texts[k] ? texts[k]->size() : std::strlen(text);
            if (out.length + length > UINT32_MAX) return false;
            uint32_t offset = static_cast<uint32_t>(out.length);
            if (!bytebuf_append(out, text, length)) return false;
            // Taken from out.data anew, since an append can move the buffer. Each entry holds nine
            // references of 8 bytes, offset then length, which makes its 72 bytes.
            uint8_t* ref = out.data + 48 + 72 * i + 8 * k;
            bytebuf_store_u32(ref, offset);
            bytebuf_store_u32(ref + 4, static_cast<uint32_t>(length));
        }
    }
    // The total length is known only after the last string.
    bytebuf_store_u32(out.data + 8, static_cast<uint32_t>(out.length));
    return true;
}
