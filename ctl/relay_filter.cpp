#include "ctl/relay_filter.h"

#include <cstring>
#include <string_view>

void relay_filter_init(RelayFilter& filter, const std::string& header_line) {
    filter = RelayFilter{};
    filter.header_line = header_line;
    filter.header_name = header_line.substr(0, header_line.find(':'));
}

static char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The line (without its line end) is named `name`, compared without regard to ASCII case, and
// the name is followed directly by ':'.
static bool line_named(std::string_view line, std::string_view name) {
    if (name.empty() || line.size() <= name.size() || line[name.size()] != ':') return false;
    for (size_t i = 0; i < name.size(); i++) {
        if (lower(line[i]) != lower(name[i])) return false;
    }
    return true;
}

static std::string_view value_of(std::string_view line) {
    return line.substr(line.find(':') + 1);
}

static bool contains_ignoring_case(std::string_view text, const char* word) {
    size_t n = std::strlen(word);
    for (size_t i = 0; i + n <= text.size(); i++) {
        size_t j = 0;
        while (j < n && lower(text[i + j]) == word[j])
            j++;
        if (j == n) return true;
    }
    return false;
}

// Digits with blanks around them, at most 2^63. The server must frame the body exactly as we
// do, so anything else ends the connection rather than being guessed at.
static bool parse_content_length(std::string_view value, uint64_t& out) {
    size_t begin = value.find_first_not_of(" \t");
    size_t end = value.find_last_not_of(" \t");
    if (begin == std::string_view::npos) return false;
    uint64_t length = 0;
    for (size_t i = begin; i <= end; i++) {
        char c = value[i];
        if (c < '0' || c > '9') return false;
        uint64_t digit = static_cast<uint64_t>(c - '0');
        if (length > ((1ull << 63) - digit) / 10) return false;
        length = length * 10 + digit;
    }
    out = length;
    return true;
}

struct HeadNotes {
    bool upgrade = false;
    bool chunked = false;
    bool has_length = false;
    uint64_t length = 0;
};

// Notes what decides the framing of the request's body. False on a Content-Length we would not
// frame the way the server does.
static bool note_line(std::string_view line, HeadNotes& notes) {
    if (line_named(line, "upgrade")) {
        notes.upgrade = true;
    } else if (line_named(line, "transfer-encoding")) {
        if (contains_ignoring_case(value_of(line), "chunked")) notes.chunked = true;
    } else if (line_named(line, "content-length")) {
        uint64_t length = 0;
        if (!parse_content_length(value_of(line), length)) return false;
        if (notes.has_length && notes.length != length) return false;
        notes.has_length = true;
        notes.length = length;
    }
    return true;
}

// Writes the complete head with the configured header right after the request line and the
// client's header of that name dropped, then picks the next state.
static bool emit_head(RelayFilter& filter, std::string_view head, std::string& out) {
    size_t line_end = head.find('\n');
    out.append(head.substr(0, line_end + 1));
    if (!filter.header_line.empty()) {
        out += filter.header_line;
        out += "\r\n";
    }
    HeadNotes notes;
    for (size_t at = line_end + 1; at < head.size();) {
        size_t end = head.find('\n', at);
        end = end == std::string_view::npos ? head.size() : end + 1;
        std::string_view line = head.substr(at, end - at);
        at = end;
        std::string_view bare = line.substr(0, line.find_first_of("\r\n"));
        if (line_named(bare, filter.header_name)) continue;
        if (!note_line(bare, notes)) return false;
        out.append(line);
    }
    if (notes.upgrade) {
        filter.state = RelayFilterState::Upgraded;
    } else if (notes.chunked) {
        filter.state = RelayFilterState::ChunkSize;
    } else if (notes.length > 0) {
        filter.state = RelayFilterState::Body;
        filter.remaining = notes.length;
    } else {
        filter.state = RelayFilterState::Head;
    }
    return true;
}

// Where the head's final CR LF CR LF ends, counted in `input`, or npos. The terminator may begin
// in the bytes already collected.
static size_t head_end(const std::string& pending, std::string_view input) {
    static const char terminator[] = "\r\n\r\n";
    size_t tail = pending.size() < 3 ? pending.size() : 3;
    for (size_t k = tail; k > 0; k--) {
        // k bytes of the terminator at the end of pending, the rest at the start of input.
        if (input.size() >= 4 - k && pending.compare(pending.size() - k, k, terminator, k) == 0 &&
            input.compare(0, 4 - k, terminator + k, 4 - k) == 0)
            return 4 - k;
    }
    size_t found = input.find(std::string_view(terminator, 4));
    return found == std::string_view::npos ? found : found + 4;
}

// Collects head bytes; consumes only those that belong to the head. A head that arrives whole
// in one read is written straight from it.
static bool feed_head(RelayFilter& filter, const uint8_t*& at, const uint8_t* end,
                      std::string& out) {
    size_t room = relay_filter_limit + 1 - filter.pending.size();
    size_t available = static_cast<size_t>(end - at);
    std::string_view input(reinterpret_cast<const char*>(at), available < room ? available : room);
    size_t used = head_end(filter.pending, input);
    if (used == std::string_view::npos) {
        filter.pending.append(input);
        at += input.size();
        return filter.pending.size() <= relay_filter_limit;
    }
    if (filter.pending.size() + used > relay_filter_limit) return false;
    at += used;
    if (filter.pending.empty()) return emit_head(filter, input.substr(0, used), out);
    filter.pending.append(input.substr(0, used));
    std::string head;
    head.swap(filter.pending);
    return emit_head(filter, head, out);
}

// Collects one line through its line feed into `pending`; true with `complete` set once it is
// there. False when the line grows beyond the limit.
static bool collect_line(RelayFilter& filter, const uint8_t*& at, const uint8_t* end,
                         bool& complete) {
    const void* lf = std::memchr(at, '\n', static_cast<size_t>(end - at));
    const uint8_t* stop = lf ? static_cast<const uint8_t*>(lf) + 1 : end;
    filter.pending.append(reinterpret_cast<const char*>(at), static_cast<size_t>(stop - at));
    at = stop;
    complete = lf != nullptr;
    size_t content = filter.pending.size() - (complete ? 1 : 0);
    return content <= relay_filter_limit;
}

static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The size at the start of a chunk line (extensions after it are ignored).
static bool chunk_size(const std::string& line, uint64_t& size) {
    size = 0;
    size_t digits = 0;
    while (digits < line.size() && hex_value(line[digits]) >= 0) {
        size = size << 4 | static_cast<uint64_t>(hex_value(line[digits]));
        digits++;
    }
    return digits > 0 && digits <= 16;
}

static bool feed_chunk_size(RelayFilter& filter, const uint8_t*& at, const uint8_t* end,
                            std::string& out) {
    bool complete = false;
    if (!collect_line(filter, at, end, complete)) return false;
    if (!complete) return true;
    uint64_t size = 0;
    if (!chunk_size(filter.pending, size) || size > UINT64_MAX - 2) return false;
    out += filter.pending;
    filter.pending.clear();
    if (size == 0) {
        filter.state = RelayFilterState::Trailer;
    } else {
        filter.state = RelayFilterState::ChunkData;
        filter.remaining = size + 2; // the data and its CR LF
    }
    return true;
}

static bool feed_trailer(RelayFilter& filter, const uint8_t*& at, const uint8_t* end,
                         std::string& out) {
    bool complete = false;
    if (!collect_line(filter, at, end, complete)) return false;
    if (!complete) return true;
    out += filter.pending;
    if (filter.pending.size() < 3) filter.state = RelayFilterState::Head;
    filter.pending.clear();
    return true;
}

static void copy_counted(RelayFilter& filter, const uint8_t*& at, const uint8_t* end,
                         std::string& out, RelayFilterState next) {
    uint64_t available = static_cast<uint64_t>(end - at);
    size_t take = static_cast<size_t>(filter.remaining < available ? filter.remaining : available);
    out.append(reinterpret_cast<const char*>(at), take);
    at += take;
    filter.remaining -= take;
    if (filter.remaining == 0) filter.state = next;
}

bool relay_filter_feed(RelayFilter& filter, const uint8_t* bytes, size_t length, std::string& out) {
    const uint8_t* at = bytes;
    const uint8_t* end = bytes + length;
    while (at < end) {
        bool ok = true;
        switch (filter.state) {
        case RelayFilterState::Head:
            ok = feed_head(filter, at, end, out);
            break;
        case RelayFilterState::Body:
            copy_counted(filter, at, end, out, RelayFilterState::Head);
            break;
        case RelayFilterState::ChunkSize:
            ok = feed_chunk_size(filter, at, end, out);
            break;
        case RelayFilterState::ChunkData:
            copy_counted(filter, at, end, out, RelayFilterState::ChunkSize);
            break;
        case RelayFilterState::Trailer:
            ok = feed_trailer(filter, at, end, out);
            break;
        case RelayFilterState::Upgraded:
            out.append(reinterpret_cast<const char*>(at), static_cast<size_t>(end - at));
            at = end;
            break;
        }
        if (!ok) return false;
    }
    return true;
}
