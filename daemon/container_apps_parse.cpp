// The texts that a container hands back about its apps. All of it comes from inside the
// container and is read defensively: bad lines are skipped, never trusted.
#include "daemon/container_apps.h"

#include <cstring>

namespace {

// Empty fields are kept, because columns are found by position: "a", tab, tab, "b" gives three
// fields, and an empty line gives one empty field.
std::vector<std::string> split_line(const std::string& line, char separator) {
    std::vector<std::string> fields(1);
    for (char c : line) {
        if (c == separator)
            fields.emplace_back();
        else
            fields.back() += c;
    }
    return fields;
}

std::string unescape(const std::string& field) {
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); i++) {
        char c = field[i];
        // A lone backslash at the end of the field has nothing to escape and is kept.
        if (c != '\\' || i + 1 == field.size()) {
            out += c;
            continue;
        }
        char next = field[++i];
        switch (next) {
        case 't':
            out += '\t';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case '\\':
            out += '\\';
            break;
        // An unknown escape keeps both characters, so no input is lost.
        default:
            out += '\\';
            out += next;
        }
    }
    return out;
}

// A last line without a newline still counts. A carriage return is removed only in front of a
// newline.
std::vector<std::string> lines_of(const char* text, size_t length) {
    std::vector<std::string> lines;
    std::string current;
    for (size_t i = 0; i < length; i++) {
        if (text[i] == '\n') {
            if (!current.empty() && current.back() == '\r') current.pop_back();
            lines.push_back(std::move(current));
            current.clear();
        } else {
            current += text[i];
        }
    }
    if (!current.empty()) lines.push_back(std::move(current));
    return lines;
}

bool all_digits(const std::string& text) {
    // At most nine digits keep std::stoul within range, and the test for empty text keeps it from
    // throwing on no digits.
    if (text.empty() || text.size() > 9) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

bool ends_with(const std::string& word, const char* tail) {
    size_t n = std::strlen(tail);
    return word.size() >= n && word.compare(word.size() - n, n, tail) == 0;
}

// A reference {u32 offset, u32 length} at `at` inside a record of `size` bytes.
bool ref_in(const uint8_t* record, uint64_t size, uint64_t at, uint64_t& offset, uint64_t& length) {
    if (at + 8 > size) return false;
    offset = bytebuf_load_u32(record + at);
    length = bytebuf_load_u32(record + at + 4);
    // Testing the offset first keeps size - offset from wrapping. With size 100, offset 90 and
    // length 20 the reference is refused, since only 10 bytes remain.
    return offset <= size && length <= size - offset;
}

// Reads a tar number: leading spaces, octal digits, then nothing but spaces or NULs. "0000644"
// gives 420. ok is only ever cleared, so the caller has to start it as true.
uint64_t octal(const uint8_t* field, size_t n, bool& ok) {
    uint64_t value = 0;
    size_t i = 0;
    while (i < n && field[i] == ' ')
        i++;
    bool any = false;
    for (; i < n && field[i] >= '0' && field[i] <= '7'; i++) {
        value = value * 8 + (field[i] - '0');
        any = true;
        if (value > (1ull << 40)) ok = false;
    }
    for (; i < n; i++)
        if (field[i] != ' ' && field[i] != 0) ok = false;
    if (!any) ok = false;
    return value;
}

bool header_valid(const uint8_t* header) {
    bool ok = true;
    uint64_t stored = octal(header + 148, 8, ok);
    uint64_t sum = 0;
    // The tar checksum is the sum of the header's bytes with the eight checksum bytes counted as
    // spaces.
    for (size_t i = 0; i < 512; i++)
        sum += (i >= 148 && i < 156) ? ' ' : header[i];
    return ok && stored == sum;
}

bool zero_block(const uint8_t* block) {
    for (size_t i = 0; i < 512; i++)
        if (block[i]) return false;
    return true;
}

} // namespace

void container_app_table_parse(const char* text, size_t length, ContainerAppTable& out) {
    out = ContainerAppTable{};
    std::vector<std::string> lines = lines_of(text ? text : "", text ? length : 0);
    if (lines.empty()) return;
    out.columns = split_line(lines[0], '\t');
    for (size_t i = 1; i < lines.size(); i++) {
        if (lines[i].empty()) continue;
        std::vector<std::string> fields = split_line(lines[i], '\t');
        // Unescaping comes after the split, so an escaped tab inside a field cannot start a new
        // column.
        for (std::string& field : fields)
            field = unescape(field);
        out.rows.push_back(std::move(fields));
    }
}

// The reference leads into the table or to the static empty string, so it must not outlive the
// table. A row shorter than the header reads as "" in its missing columns.
const std::string& container_app_field(const ContainerAppTable& table, size_t row,
                                       const char* column) {
    static const std::string empty;
    if (row >= table.rows.size()) return empty;
    for (size_t i = 0; i < table.columns.size(); i++) {
        if (table.columns[i] != column) continue;
        return i < table.rows[row].size() ? table.rows[row][i] : empty;
    }
    return empty;
}

void container_image_apps_parse(const char* text, size_t length,
                                std::vector<ContainerImageApp>& out) {
    out.clear();
    for (const std::string& line : lines_of(text ? text : "", text ? length : 0)) {
        std::vector<std::string> fields = split_line(line, '\t');
        if (fields.size() != 3 || fields[0].empty() || fields[0].size() > 255) continue;
        if (!all_digits(fields[1])) continue;
        unsigned long port = std::stoul(fields[1]);
        if (port < 1 || port > 65535) continue;
        std::string socket = fields[2];
        // The script prints the value as it stands in the start file, so one matching pair of
        // quotes is removed: '/run/web.sock' becomes /run/web.sock.
        if (socket.size() >= 2 && (socket.front() == '\'' || socket.front() == '"') &&
            socket.back() == socket.front())
            socket = socket.substr(1, socket.size() - 2);
        if (socket.empty() || socket[0] != '/' || socket.size() > 511) continue;
        // Comes after the quotes are removed, so a quoted path with a space inside is refused as
        // well.
        if (socket.find_first_of(" \t\r\n\v\f'\"") != std::string::npos) continue;
        out.push_back({fields[0], static_cast<uint32_t>(port), socket});
    }
}

uint32_t container_port_map_lookup(const char* text, size_t length, uint32_t container_port) {
    for (std::string line : lines_of(text ? text : "", text ? length : 0)) {
        if (line.size() > 255) line.resize(255);
        if (line.find(" -> ") == std::string::npos) continue;
        size_t digits = 0;
        while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9')
            digits++;
        if (digits == 0 || digits > 5 || std::stoul(line.substr(0, digits)) != container_port)
            continue;
        // The last colon is the one before the port, also in an IPv6 address such as "[::]:49153".
        size_t colon = line.rfind(':');
        std::string tail = colon == std::string::npos ? "" : line.substr(colon + 1);
        if (!all_digits(tail)) continue;
        unsigned long port = std::stoul(tail);
        if (port >= 1 && port <= 65535) return static_cast<uint32_t>(port);
    }
    return 0;
}

void container_overview_running(const uint8_t* body, uint64_t length,
                                std::vector<std::string>& out) {
    out.clear();
    if (!body || length <= 11) return;
    // The body has a u32 count at byte 8 and then one reference of 8 bytes per record from byte
    // 12. Three records thus need at least 36 bytes. The count is widened to 64 bits, so the
    // product cannot wrap.
    uint64_t count = bytebuf_load_u32(body + 8);
    if (count > 100000 || 12 + count * 8 > length) return;
    for (uint64_t i = 0; i < count; i++) {
        uint64_t offset = 0, size = 0;
        // A record needs 48 bytes because its state reference starts at 40 and takes 8. The
        // references inside a record count from the record's start, not from the body's.
        if (!ref_in(body, length, 12 + i * 8, offset, size) || size < 48) continue;
        const uint8_t* record = body + offset;
        uint64_t id_at = 0, id_length = 0, state_at = 0, state_length = 0;
        if (!ref_in(record, size, 0, id_at, id_length) ||
            !ref_in(record, size, 40, state_at, state_length))
            continue;
        if (state_length == 7 && std::memcmp(record + state_at, "running", 7) == 0 && id_length)
            out.emplace_back(reinterpret_cast<const char*>(record + id_at), id_length);
    }
}

void container_discovery_ids(const char* text, size_t length, std::vector<std::string>& out) {
    out.clear();
    std::string word;
    auto flush = [&]() {
        // The lengths must exceed the suffix, so a file named just ".sh" gives no empty id.
        if (word.size() > 3 && ends_with(word, ".sh"))
            out.push_back(word.substr(0, word.size() - 3));
        else if (word.size() > 18 && ends_with(word, ".quernregistration"))
            out.push_back(word.substr(0, word.size() - 18));
        word.clear();
    };
    for (size_t i = 0; text && i < length; i++) {
        char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f')
            flush();
        else
            word += c;
    }
    // The last word may end without whitespace after it.
    flush();
}

// True comes only after the walk to the closing zero block or the end of the data, so a second
// member still turns the result to false. out may then already hold the first member's bytes and
// must not be used.
bool container_icon_tar_member(const uint8_t* bytes, uint64_t length, uint64_t limit,
                               ByteBuffer& out) {
    out.length = 0;
    bool found = false;
    uint64_t at = 0;
    while (bytes && at + 512 <= length) {
        const uint8_t* header = bytes + at;
        if (zero_block(header)) break;
        if (!header_valid(header)) return false;
        bool ok = true;
        uint64_t size = octal(header + 124, 12, ok);
        if (!ok) return false;
        // Tar pads data to whole blocks: a size of 700 takes 1024 bytes.
        uint64_t blocks = (size + 511) / 512 * 512;
        // The loop condition guarantees at + 512 <= length, so the subtraction cannot wrap.
        if (blocks > length - at - 512) return false;
        uint8_t type = header[156];
        const uint8_t* data = header + 512;
        at += 512 + blocks;
        // Extended headers describe the next member only; their contents are not needed.
        if (type == 'x' || type == 'g') continue;
        // Type 0 is the older mark for a regular file. The size limit is tested before anything is
        // copied.
        if ((type != '0' && type != 0) || found || size > limit) return false;
        found = true;
        if (!bytebuf_append(out, data, size)) return false;
    }
    if (!found) out.length = 0;
    return found;
}
