// The log tail decoding and the overview document's record reader. Invariants: every decoded
// tail is strictly valid UTF-8 without a leading byte-order mark, and decoding UTF-8 never
// fails; the records read from any document, merged into a new one, read back unchanged.
#include "common/value_tree.h"
#include "windows/host/api_answers.h"
#include "windows/host/overview_windows.h"

#include <cstdint>
#include <cstdlib>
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
        if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) std::abort();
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
