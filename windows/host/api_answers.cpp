/*
 * Turns plain values into the binary answers of the local API and a log's raw tail into UTF-8.
 * Each writer discards the old buffer, makes a record of fixed size and puts numbers and
 * references at fixed offsets, so an offset changed here must change for the reader too. For a
 * log, log_tail_start chooses the offset, the caller reads from there, and log_tail_decode repairs
 * the edges that the cut may have damaged.
 */
#include "windows/host/api_answers.h"

#include "windows/host/win_memory.h"

#include <cstring>

namespace {

constexpr uint64_t kFnvPrime = 0x100000001b3ull;
constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ull;

uint64_t fnv_step(uint64_t hash, uint8_t byte) {
    return (hash ^ byte) * kFnvPrime;
}

// Takes a code point that is no surrogate; the callers see to that. U+20AC falls in the three-byte
// branch and becomes E2 82 AC.
void utf8_put(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool high_surrogate(uint32_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}
bool low_surrogate(uint32_t u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}

bool utf16_decode(const uint8_t* bytes, uint64_t n, std::string& out) {
    uint64_t units = n / 2, first = 0;
    auto unit = [&](uint64_t i) {
        // Low byte first: the file mark FF FE reads as the unit 0xFEFF.
        return uint32_t(bytes[2 * i]) | (uint32_t(bytes[2 * i + 1]) << 8);
    };
    // The cut of the tail and a write in progress may split a pair; only those edges may.
    if (units > 0 && low_surrogate(unit(0))) first = 1;
    // Comparing with `first` keeps a lone low surrogate, already skipped, from being counted
    // again.
    if (units > first && high_surrogate(unit(units - 1))) units--;
    for (uint64_t i = first; i < units; i++) {
        uint32_t u = unit(i);
        if (high_surrogate(u)) {
            if (i + 1 >= units || !low_surrogate(unit(i + 1))) return false;
            // Each half gives ten bits: D83D DE00 is 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
            utf8_put(out, 0x10000 + ((u - 0xD800) << 10) + (unit(i + 1) - 0xDC00));
            i++;
        } else if (low_surrogate(u)) {
            return false;
        } else {
            utf8_put(out, u);
        }
    }
    return true;
}

// One sequence at p (n bytes left): its code point and length, or 0 when invalid.
uint32_t utf8_sequence(const uint8_t* p, uint64_t n, uint32_t& c) {
    uint8_t b = p[0];
    uint32_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || len > n) return 0;
    // The mask strips the length bits of the lead byte: for length 3 it is 0x0F, so E2 gives 2.
    c = len == 1 ? b : b & (0x7F >> len);
    for (uint32_t i = 1; i < len; i++) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        c = (c << 6) | (p[i] & 0x3F);
    }
    // The smallest code point for each length, which rejects overlong forms: C0 80 decodes to 0,
    // below 0x80.
    static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    return len;
}

void utf8_decode(const uint8_t* bytes, uint64_t n, bool from_later, std::string& out) {
    uint64_t i = 0;
    // Three at most, since a four-byte character has no more continuation bytes; a longer run is
    // invalid text and gets replaced.
    while (from_later && i < 3 && i < n && (bytes[i] & 0xC0) == 0x80)
        i++;
    while (i < n) {
        uint32_t c = 0;
        uint32_t len = utf8_sequence(bytes + i, n - i, c);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            // Only one byte is passed over, so decoding picks up at the next valid one: E2 82 41
            // gives two U+FFFD and "A".
            i++;
        } else {
            out.append(reinterpret_cast<const char*>(bytes) + i, len);
            i += len;
        }
    }
}

} // namespace

void control_answer_write(ByteBuffer& out, uint32_t flags, const char* message,
                          const char* installed, const char* latest) {
    bytebuf_free(out);
    out = bytebuf_record_new(CONTROL_ANSWER_SIZE);
    bytebuf_put_u32_or_exit(out, 0, flags);
    bytebuf_put_str_or_exit(out, 4, message);
    bytebuf_put_str_or_exit(out, 12, installed);
    bytebuf_put_str_or_exit(out, 20, latest);
}

uint64_t overview_stamp(uint64_t snapshot_generation, uint64_t generation) {
    // Snapshot 5 and generation 3 give 0x300000005, so a step of either one alone changes the
    // stamp.
    return snapshot_generation ^ (generation << 32);
}

uint64_t log_stamp(const std::string& path, uint64_t size, uint64_t write_time) {
    uint64_t hash = kFnvOffset;
    for (char c : path)
        hash = fnv_step(hash, static_cast<uint8_t>(c));
    for (uint64_t value : {size, write_time})
        for (int i = 0; i < 8; i++)
            hash = fnv_step(hash, static_cast<uint8_t>(value >> (8 * i)));
    // 0 is what change_answer_write sends for a log that isn't watched, so no real log may have
    // it.
    return hash == 0 ? 1 : hash;
}

uint32_t change_flags(const ChangeState& s) {
    uint32_t flags = 0;
    if (s.generation != s.since_backends) flags |= CHANGE_BACKENDS;
    if (s.watch_log && s.log != s.since_log) flags |= CHANGE_LOG;
    // Decided before the overview is looked at: a change of the overview alone gives 0xC, timed
    // out and overview together.
    if (!(flags & (CHANGE_BACKENDS | CHANGE_LOG))) flags |= CHANGE_TIMED_OUT;
    if (s.overview != s.since_overview) flags |= CHANGE_OVERVIEW;
    return flags;
}

void change_answer_write(ByteBuffer& out, const ChangeState& s, const ByteBuffer* layout) {
    uint32_t flags = change_flags(s);
    bytebuf_free(out);
    out = bytebuf_record_new(CHANGE_ANSWER_SIZE);
    bytebuf_put_u32_or_exit(out, 0, flags);
    bytebuf_put_u64_or_exit(out, 8, s.generation);
    bytebuf_put_u64_or_exit(out, 16, s.watch_log ? s.log : 0);
    bytebuf_put_u64_or_exit(out, 24, s.overview);
    if ((flags & CHANGE_OVERVIEW) && layout && layout->length > 0)
        bytebuf_put_blob_or_exit(out, 32, layout->data, layout->length);
}

uint64_t log_tail_start(uint64_t size, bool utf16) {
    if (size <= LOG_TAIL_LIMIT) return 0;
    uint64_t start = size - LOG_TAIL_LIMIT;
    // Rounded down to a whole unit: size 300001 gives 37857, or 37856 for UTF-16.
    return utf16 ? start & ~uint64_t(1) : start;
}

bool log_tail_decode(const uint8_t* bytes, uint64_t n, bool utf16, bool from_later,
                     std::string& out) {
    out.clear();
    if (utf16) {
        // On failure `out` may hold the part converted so far, which the caller must discard.
        if (!utf16_decode(bytes, n, out)) return false;
    } else {
        utf8_decode(bytes, n, from_later, out);
    }
    if (out.compare(0, 3, "\xEF\xBB\xBF") == 0) out.erase(0, 3);
    return true;
}

void log_answer_write(ByteBuffer& out, const LogAnswer& a) {
    bytebuf_free(out);
    out = bytebuf_record_new(LOG_ANSWER_SIZE);
    bytebuf_put_str_or_exit(out, 0, a.service_id.c_str());
    bytebuf_put_str_or_exit(out, 8, a.path.c_str());
    // Sent with its length, since log text may hold NUL bytes at which a C string would end.
    bytebuf_put_blob_or_exit(out, 16, a.text.data(), a.text.size());
    bytebuf_put_u32_or_exit(out, 24, a.truncated ? 1 : 0);
    bytebuf_put_u64_or_exit(out, 28, a.size);
    uint64_t bits = 0;
    std::memcpy(&bits, &a.modified, sizeof bits);
    bytebuf_put_u64_or_exit(out, 36, bits);
    bytebuf_put_str_or_exit(out, 44, a.message.c_str());
}
