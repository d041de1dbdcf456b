// Throughput of the document codecs on a generated document of about 1 MiB: many members,
// nested arrays and long strings.
#include "common/json_reader.h"
#include "common/qrwv.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <string>

namespace {

std::string member_json(unsigned i) {
    std::string name(150 + i % 100, 'a' + static_cast<char>(i % 26));
    std::string text = "\"member" + std::to_string(i) + "\": {\"name\": \"" + name +
                       " \\u00e9\\ud83d\\ude00\", \"id\": " + std::to_string(i * 7919u) +
                       ", \"ratio\": " + std::to_string(i) +
                       ".25, \"flag\": " + (i % 2 ? "true" : "false") +
                       ", \"values\": [1, -2, 3.5e3, [4, [5, [\"" + std::to_string(i) +
                       "\"]]], {}], \"empty\": []}";
    return text;
}

const std::string& document_json() {
    static const std::string text = [] {
        std::string json = "{";
        for (unsigned i = 0; json.size() < (1u << 20); i++) {
            if (i) json += ", ";
            json += member_json(i);
        }
        return json + "}";
    }();
    return text;
}

ValuePtr document_tree() {
    const std::string& json = document_json();
    const char* cursor = json.data();
    ValuePtr tree(json_parse_value(cursor, json.data() + json.size(), 0, nullptr));
    if (!tree) std::abort();
    return tree;
}

void BM_QrwvEncode(benchmark::State& state) {
    ValuePtr tree = document_tree();
    uint64_t length = 0;
    for (auto _ : state) {
        ByteBuffer out;
        if (!qrwv_encode(tree.get(), out)) state.SkipWithError("encode failed");
        length = out.length;
        benchmark::DoNotOptimize(out.data);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * length));
}

void BM_QrwvDecode(benchmark::State& state) {
    ValuePtr tree = document_tree();
    ByteBuffer document;
    if (!qrwv_encode(tree.get(), document)) std::abort();
    for (auto _ : state) {
        ValuePtr decoded(qrwv_decode(document.data, document.length));
        if (!decoded) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(decoded.get());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document.length));
}

void BM_JsonParse(benchmark::State& state) {
    const std::string& json = document_json();
    for (auto _ : state) {
        const char* cursor = json.data();
        ValuePtr tree(json_parse_value(cursor, json.data() + json.size(), 0, nullptr));
        if (!tree) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(tree.get());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
}

} // namespace

BENCHMARK(BM_QrwvEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QrwvDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonParse)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
