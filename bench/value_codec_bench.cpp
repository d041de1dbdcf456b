// Document codecs side by side: decoding and encoding a QRWV document of about 1 MiB against
// parsing and writing the same tree as JSON text with nlohmann-json (and, for reference, our
// own JSON reader on that text). Each figure is the median time of one whole document over
// several rounds; the program prints one "name value" line per figure.
//
//   value_codec_bench [--rounds N] [--target-bytes N] [--only decode|encode]
// (--only loops one codec for about ten seconds, for a profiler.)
#include "common/json_reader.h"
#include "common/qrwv.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// One member of the generated document: a name, numbers, a flag, nested arrays, long text.
std::string member_json(unsigned i) {
    std::string name(150 + i % 100, static_cast<char>('a' + i % 26));
    return "\"member" + std::to_string(i) + "\": {\"name\": \"" + name +
           " \\u00e9\\ud83d\\ude00\", \"id\": " + std::to_string(i * 7919u) +
           ", \"ratio\": " + std::to_string(i) + ".25, \"flag\": " + (i % 2 ? "true" : "false") +
           ", \"values\": [1, -2, 3.5e3, [4, [5, [\"" + std::to_string(i) +
           "\"]]], {}], \"empty\": []}";
}

// Grows the document until its QRWV form has about `target` bytes.
ValuePtr document_tree(size_t target) {
    std::string json = "{";
    unsigned count = 0;
    for (;;) {
        for (unsigned n = 0; n < 64; n++, count++) {
            if (count) json += ", ";
            json += member_json(count);
        }
        std::string closed = json + "}";
        const char* cursor = closed.data();
        ValuePtr tree(json_parse_value(cursor, closed.data() + closed.size(), 0, nullptr));
        ByteBuffer encoded;
        if (!tree || !qrwv_encode(tree.get(), encoded)) std::abort();
        bool big_enough = encoded.length >= target;
        bytebuf_free(encoded);
        if (big_enough) return tree;
    }
}

nlohmann::json to_json(const ValueNode* node) {
    switch (node->kind) {
    case ValueKind::Bool:
        return node->flag != 0;
    case ValueKind::Int:
        return node->integer;
    case ValueKind::Double:
        return node->number;
    case ValueKind::String:
        return std::string(node->data.bytes, node->data.length);
    case ValueKind::Array: {
        nlohmann::json array = nlohmann::json::array();
        for (uint64_t i = 0; i < node->array.count; i++)
            array.push_back(to_json(node->array.items[i]));
        return array;
    }
    case ValueKind::Object: {
        nlohmann::json object = nlohmann::json::object();
        for (uint64_t i = 0; i < node->object.count; i++) {
            const ValueMember& m = node->object.members[i];
            object[std::string(m.key, m.key_length)] = to_json(m.value);
        }
        return object;
    }
    default:
        std::abort(); // the generated document has no other kinds
    }
}

// Median milliseconds of one call over `rounds` rounds (each round runs it until 50 ms passed).
template <typename Operation> double median_ms(int rounds, Operation operation) {
    std::vector<double> times;
    for (int r = 0; r < rounds; r++) {
        int calls = 0;
        Clock::time_point start = Clock::now(), now;
        do {
            operation();
            calls++;
            now = Clock::now();
        } while (now - start < std::chrono::milliseconds(50));
        times.push_back(std::chrono::duration<double, std::milli>(now - start).count() / calls);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    int rounds = 7;
    size_t target = 1u << 20;
    std::string only;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--target-bytes") == 0)
            target = std::strtoull(argv[i + 1], nullptr, 10);
        if (std::strcmp(argv[i], "--only") == 0) only = argv[i + 1];
    }
    ValuePtr tree = document_tree(target);
    ByteBuffer document;
    if (!qrwv_encode(tree.get(), document)) return 1;
    std::string text = to_json(tree.get()).dump();
    if (!only.empty()) {
        bool decoding = only == "decode";
        median_ms(200, [&] {
            if (decoding) {
                ValuePtr decoded(qrwv_decode(document.data, document.length));
            } else {
                ByteBuffer out;
                qrwv_encode(tree.get(), out);
                bytebuf_free(out);
            }
        });
        return 0;
    }

    double decode = median_ms(rounds, [&] {
        ValuePtr decoded(qrwv_decode(document.data, document.length));
        if (!decoded) std::abort();
    });
    double encode = median_ms(rounds, [&] {
        ByteBuffer out;
        if (!qrwv_encode(tree.get(), out)) std::abort();
        bytebuf_free(out);
    });
    double parse = median_ms(rounds, [&] {
        nlohmann::json parsed = nlohmann::json::parse(text);
        if (!parsed.is_object()) std::abort();
    });
    nlohmann::json parsed = nlohmann::json::parse(text);
    double dump = median_ms(rounds, [&] {
        std::string written = parsed.dump();
        if (written.size() != text.size()) std::abort();
    });
    double own_parse = median_ms(rounds, [&] {
        const char* cursor = text.data();
        ValuePtr back(json_parse_value(cursor, text.data() + text.size(), 0, nullptr));
        if (!back) std::abort();
    });
    std::printf("qrwv_bytes %llu\njson_bytes %zu\n",
                static_cast<unsigned long long>(document.length), text.size());
    std::printf("qrwv_decode_ms %.4f\nqrwv_encode_ms %.4f\n", decode, encode);
    std::printf("json_parse_ms %.4f\njson_dump_ms %.4f\nown_json_parse_ms %.4f\n", parse, dump,
                own_parse);
    bytebuf_free(document);
    return 0;
}
