// The log tail decoding and the overview document's record reader. Invariants: every decoded
// tail is strictly valid UTF-8, decoding UTF-8 never fails, and one leading byte-order mark is
// dropped; the records read from any document, merged into a new one, read back unchanged.
#include "common/value_tree.h"
#include "windows/host/api_answers.h"
#include "windows/host/overview_windows.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (int mode = 0; mode < 4; mode++) {
        bool utf16 = mode & 1, later = mode & 2;
        std::string text;
        bool ok = log_tail_decode(data, size, utf16, later, text);
        if (!utf16 && !ok) std::abort();
        if (!ok) continue;
        if (!str_utf8_valid(text.data(), text.size())) std::abort();
    }
    // A byte-order mark in front of a UTF-8 text read from the start changes nothing.
    if (size < 3 || std::memcmp(data, "\xEF\xBB\xBF", 3) != 0) {
        std::string marked =
            "\xEF\xBB\xBF" + std::string(reinterpret_cast<const char*>(data), size);
        std::string plain, with_mark;
        log_tail_decode(data, size, false, false, plain);
        log_tail_decode(reinterpret_cast<const uint8_t*>(marked.data()), marked.size(), false,
                        false, with_mark);
        if (plain != with_mark) std::abort();
    }
    ByteBuffer document;
    if (!bytebuf_append(document, data, size)) return 0;
    std::vector<std::string> records, again;
    if (overview_records(document, records)) {
        ByteBuffer merged;
        overview_merge(merged, records);
        if (!overview_records(merged, again) || again != records) std::abort();
        bytebuf_free(merged);
    }
    bytebuf_free(document);
    return 0;
}
