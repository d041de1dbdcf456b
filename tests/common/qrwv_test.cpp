/*
 * Tests the QRWV encoder and decoder against each other and against documents laid out by hand. A
 * document is a 16-byte header, with the root's offset at byte 8, followed by 24-byte nodes, raw
 * string bytes and tables of offsets, all counted from the start of the document. Trees built with
 * the value functions go through encode and decode and are compared as bytes. DocBuilder writes
 * what the encoder would not, such as loops, shared children, duplicate keys and wrapping lengths,
 * to show what the decoder accepts or refuses.
 */
#include "common/qrwv.h"
#include "tests/common/value_nodes.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// An empty result stands for failure, which is unambiguous because a real document has at least
// its header.
Bytes encode(const ValueNode* root) {
    ByteBuffer out;
    if (!qrwv_encode(root, out)) return {};
    return Bytes(out.data, out.data + out.length);
}

ValuePtr decode(const Bytes& doc) {
    return ValuePtr(qrwv_decode(doc.data(), doc.size()));
}

uint64_t u64_at(const Bytes& doc, size_t at) {
    return qrwv_load_u64(doc.data() + at);
}

// Writes documents node by node, for inputs the encoder would never make.
struct DocBuilder {
    // Byte 4 is the version; the root offset stays 0 until finish stores it.
    Bytes doc = Bytes{'Q', 'R', 'W', 'V', 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

    // The type is at byte 0, a at 8 and b at 16; resize fills the seven bytes between with zeros.
    // Nothing is aligned, so a node may start at an odd offset.
    uint64_t node(uint8_t type, uint64_t a, uint64_t b) {
        uint64_t offset = doc.size();
        doc.resize(offset + 24);
        doc[offset] = type;
        qrwv_store_u64(&doc[offset + 8], a);
        qrwv_store_u64(&doc[offset + 16], b);
        return offset;
    }
    // Raw bytes carry no length of their own; the node that points here holds it.
    uint64_t bytes(const std::string& s) {
        uint64_t offset = doc.size();
        doc.insert(doc.end(), s.begin(), s.end());
        return offset;
    }
    uint64_t string(const std::string& s) { return node(5, bytes(s), s.size()); }
    // Each entry is stored after the resize, because growing the vector can move its memory.
    uint64_t table(const std::vector<uint64_t>& offsets) {
        uint64_t offset = doc.size();
        for (uint64_t o : offsets) {
            doc.resize(doc.size() + 8);
            qrwv_store_u64(&doc[doc.size() - 8], o);
        }
        return offset;
    }
    // The table is written while the arguments are evaluated, so it is already in the document
    // when the node that needs its offset is appended.
    uint64_t array(const std::vector<uint64_t>& items) {
        return node(7, table(items), items.size());
    }
    // Each member takes two table entries, key node then value node, while the count is of
    // members. Neither order nor repeated names are checked, so tests can produce both.
    uint64_t object(const std::vector<std::pair<std::string, uint64_t>>& members) {
        std::vector<uint64_t> pairs;
        for (const auto& [key, value] : members) {
            pairs.push_back(string(key));
            pairs.push_back(value);
        }
        return node(8, table(pairs), members.size());
    }
    Bytes finish(uint64_t root) {
        qrwv_store_u64(&doc[8], root);
        return doc;
    }
};

// Arrays nested `levels` deep (the outermost is one level), innermost empty.
ValueNode* nested_arrays(int levels) {
    ValueNode* node = value_new_array();
    for (int i = 1; i < levels; i++) {
        ValueNode* outer = value_new_array();
        value_array_push(outer, node);
        node = outer;
    }
    return node;
}

// Gathers the values most easily damaged on the way: text with a NUL inside, empty text and empty
// bytes, the integer limits, an unusual NaN, and containers with and without children.
ValueNode* mixed_tree() {
    ValueNode* root = value_new_object();
    value_object_set(root, "name", text("caf\xC3\xA9 \xF0\x9F\x98\x80 \xE6\x97\xA5\xE6\x9C\xAC"));
    value_object_set(root, "nul inside", text(std::string("a\0b", 3)));
    value_object_set(root, "", text(""));
    value_object_set(root, "blob", value_new_data(ValueKind::Bytes, "\x00\xFF\x80", 3));
    value_object_set(root, "no bytes", value_new_data(ValueKind::Bytes, nullptr, 0));
    value_object_set(root, "min", value_new_int(INT64_MIN));
    value_object_set(root, "max", value_new_int(INT64_MAX));
    // Given as a bit pattern, so the sign of zero reaches the tree without any arithmetic.
    value_object_set(root, "negative zero", scalar(ValueKind::Double, 0x8000000000000000ull));
    value_object_set(root, "nan bits", scalar(ValueKind::Double, 0x7FF8DEADBEEF0001ull));
    value_object_set(root, "opaque", scalar(ValueKind::Scalar64, 0xFEEDFACECAFEBEEFull));
    value_object_set_bool(root, "yes", true);
    value_object_set_bool(root, "no", false);
    value_object_set(root, "empty object", value_new_object());
    value_object_set(root, "empty array", value_new_array());
    ValueNode* list = value_new_array();
    for (int i = 0; i < 40; i++) {
        ValueNode* item = value_new_object();
        value_object_set_int(item, "index", i);
        // Gives the 40 items nesting of 1 to 5 levels in turn.
        value_object_set(item, "deeper", nested_arrays(i % 5 + 1));
        value_array_push(list, item);
    }
    value_object_set(root, "list", list);
    value_object_set(root, "long", text(std::string(100000, 'x')));
    return root;
}

} // namespace

// The 16-byte header plus one 24-byte node; an object without members needs no table.
TEST(Qrwv, EmptyObjectIsFortyBytes) {
    ValuePtr object(value_new_object());
    Bytes doc = encode(object.get());
    ASSERT_EQ(doc.size(), 40u);
    EXPECT_EQ(std::string(doc.begin(), doc.begin() + 8), std::string("QRWV\1\0\0\0", 8));
    EXPECT_EQ(u64_at(doc, 8), 16u);
    EXPECT_EQ(doc[16], 8);
    for (int i = 17; i < 24; i++)
        EXPECT_EQ(doc[i], 0);
    // The table offset is where a table would have started. With no members it takes no bytes, so
    // the node itself begins at the same place.
    EXPECT_EQ(u64_at(doc, 24), 16u);
    EXPECT_EQ(u64_at(doc, 32), 0u);
}

// 16 bytes of header, 2 of text and 24 of node. The text comes first, so the node starts at 18 and
// its fields are at 26 and 34.
TEST(Qrwv, RootStringIsFortyTwoBytes) {
    ValuePtr hi(text("hi"));
    Bytes doc = encode(hi.get());
    ASSERT_EQ(doc.size(), 42u);
    EXPECT_EQ(u64_at(doc, 8), 18u);
    EXPECT_EQ(doc[16], 'h');
    EXPECT_EQ(doc[17], 'i');
    EXPECT_EQ(doc[18], 5);
    EXPECT_EQ(u64_at(doc, 26), 16u);
    EXPECT_EQ(u64_at(doc, 34), 2u);
}

TEST(Qrwv, KeysAreWrittenSorted) {
    ValuePtr object(value_new_object());
    for (const char* key : {"b", "a", "ab"})
        value_object_set_int(object.get(), key, 0);
    Bytes doc = encode(object.get());
    ASSERT_FALSE(doc.empty());
    uint64_t root = u64_at(doc, 8);
    ASSERT_EQ(doc[root], 8);
    // From here the keys are read by hand: the node's first field leads to the table, each member
    // takes 16 bytes there, and the key node gives the offset and length of its text.
    uint64_t table = u64_at(doc, root + 8);
    std::vector<std::string> keys;
    for (uint64_t i = 0; i < u64_at(doc, root + 16); i++) {
        uint64_t key = u64_at(doc, table + 16 * i);
        keys.emplace_back(doc.begin() + u64_at(doc, key + 8),
                          doc.begin() + u64_at(doc, key + 8) + u64_at(doc, key + 16));
    }
    // Order is by bytes, with a shorter key before a longer one that starts with it.
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "ab", "b"}));
    // The object itself keeps its insertion order.
    EXPECT_EQ(std::string(object->object.members[0].key, 1), "b");
}

// Three failures in a row, a missing item, no root and a kind that cannot be written, must leave
// the old text in the buffer.
TEST(Qrwv, OutputReplacesTheBufferOnlyOnSuccess) {
    ByteBuffer out;
    ASSERT_TRUE(bytebuf_append_str(out, "old contents"));
    ValuePtr incomplete(value_new_array());
    value_array_push(incomplete.get(), nullptr);
    EXPECT_FALSE(qrwv_encode(incomplete.get(), out));
    EXPECT_FALSE(qrwv_encode(nullptr, out));
    ValuePtr not_a_value(value_new_int(0));
    not_a_value->kind = static_cast<ValueKind>(1);
    EXPECT_FALSE(qrwv_encode(not_a_value.get(), out));
    EXPECT_STREQ(out.c_str(), "old contents");

    ValuePtr object(value_new_object());
    ASSERT_TRUE(qrwv_encode(object.get(), out));
    EXPECT_EQ(out.length, 40u);
    // The buffer ends up exactly as large as the document, so the append that follows has to grow
    // it.
    EXPECT_EQ(out.capacity, 40u);
    // Still a working buffer afterwards.
    ASSERT_TRUE(bytebuf_append(out, "x", 1));
    EXPECT_EQ(out.length, 41u);
}

// Doubling continues until the data fits: 1 + 300 = 301 bytes take 512, and 301 + 2000 = 2301 go
// through 1024 and 2048 to 4096.
TEST(Qrwv, WriterGrowsFrom256ByDoubling) {
    QrwvWriter writer;
    qrwv_append(writer, "x", 1);
    EXPECT_EQ(writer.capacity, 256u);
    std::string chunk(300, 'y');
    qrwv_append(writer, chunk.data(), chunk.size());
    EXPECT_EQ(writer.capacity, 512u);
    std::string large(2000, 'z');
    qrwv_append(writer, large.data(), large.size());
    EXPECT_EQ(writer.capacity, 4096u);
    // The returned offset is the length before the write, and the node adds 24 bytes to it.
    EXPECT_EQ(qrwv_write_node(writer, 3, 1, 2), 2301u);
    EXPECT_EQ(writer.length, 2325u);
    // Added to 2325, this length would wrap to 2324 and seem to fit. The failure is remembered,
    // and later appends change nothing.
    qrwv_append(writer, "x", UINT64_MAX);
    EXPECT_TRUE(writer.failed);
    uint64_t length = writer.length;
    qrwv_append(writer, "x", 1);
    EXPECT_EQ(writer.length, length);
}

TEST(Qrwv, MixedTreesRoundTrip) {
    ValuePtr tree(mixed_tree());
    Bytes first = encode(tree.get());
    ASSERT_FALSE(first.empty());
    ValuePtr decoded = decode(first);
    ASSERT_TRUE(decoded);
    // Equal bytes serve as the equality test for trees. This works although the decoded object
    // holds its members in sorted order, because the encoder sorts keys anyway.
    EXPECT_EQ(encode(decoded.get()), first);
    ValuePtr cloned(value_clone(tree.get()));
    EXPECT_EQ(encode(cloned.get()), first);

    const ValueNode* name = value_object_get(decoded.get(), "name");
    ASSERT_EQ(name->kind, ValueKind::String);
    EXPECT_EQ(std::string(name->data.bytes, name->data.length),
              "caf\xC3\xA9 \xF0\x9F\x98\x80 \xE6\x97\xA5\xE6\x9C\xAC");
    EXPECT_EQ(value_object_get(decoded.get(), "min")->integer, INT64_MIN);
    const ValueNode* zero = value_object_get(decoded.get(), "negative zero");
    // Minus zero compares equal to zero, so the sign has to be asked for.
    EXPECT_TRUE(std::signbit(zero->number));
    uint64_t nan_bits;
    // A NaN is not equal even to itself, so its bits are copied out and compared as an integer.
    std::memcpy(&nan_bits, &value_object_get(decoded.get(), "nan bits")->number, 8);
    EXPECT_EQ(nan_bits, 0x7FF8DEADBEEF0001ull);
    EXPECT_EQ(value_object_get(decoded.get(), "opaque")->kind, ValueKind::Scalar64);
    EXPECT_EQ(value_object_get(decoded.get(), "opaque")->bits, 0xFEEDFACECAFEBEEFull);
    EXPECT_EQ(value_object_get(decoded.get(), "yes")->flag, 1);
    EXPECT_EQ(value_object_get(decoded.get(), "nul inside")->data.length, 3u);
    EXPECT_EQ(value_count(value_object_get(decoded.get(), "list")), 40u);

    ByteBuffer buffer;
    ASSERT_TRUE(qrwv_encode(tree.get(), buffer));
    ValuePtr object(qrwv_decode_object(buffer));
    EXPECT_TRUE(object);
}

// Documents of many small nodes or of long strings use the decoder's whole allowance.
TEST(Qrwv, EncodedDocumentsStayWithinTheDecodeBudget) {
    ValuePtr bools(value_new_array());
    for (int i = 0; i < 5000; i++) {
        ValueNode* flag = value_new(ValueKind::Bool);
        value_array_push(bools.get(), flag);
    }
    ValuePtr empties(value_new_object());
    for (int i = 0; i < 2000; i++)
        value_object_set(empties.get(), std::to_string(i).c_str(), value_new_array());
    ValuePtr strings(value_new_array());
    for (int i = 0; i < 50; i++)
        value_array_push(strings.get(), text(std::string(4000, 'q')));
    // Three shapes load the allowance differently: thousands of tiny nodes, thousands of empty
    // containers with names, and 200000 bytes of text in a few nodes.
    for (const ValueNode* tree : {bools.get(), empties.get(), strings.get()}) {
        Bytes doc = encode(tree);
        ASSERT_FALSE(doc.empty());
        ValuePtr decoded = decode(doc);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(encode(decoded.get()), doc);
    }
}

// The encoder and decoder share one limit, so a tree of 128 levels that can be written can also be
// read.
TEST(Qrwv, DepthLimitBothWays) {
    ValuePtr deepest(nested_arrays(128));
    Bytes doc = encode(deepest.get());
    ASSERT_FALSE(doc.empty());
    EXPECT_TRUE(decode(doc));

    ValuePtr too_deep(nested_arrays(129));
    EXPECT_TRUE(encode(too_deep.get()).empty());

    // The encoder refuses 129 levels, so this document is built by hand to reach the decoder's own
    // check.
    DocBuilder builder;
    uint64_t node = builder.array({});
    for (int i = 1; i < 129; i++)
        node = builder.array({node});
    EXPECT_FALSE(decode(builder.finish(node)));
    // The same construction with one level less decodes, which shows that depth and not shape
    // caused the refusal.
    DocBuilder fits;
    node = fits.array({});
    for (int i = 1; i < 128; i++)
        node = fits.array({node});
    EXPECT_TRUE(decode(fits.finish(node)));
}

TEST(Qrwv, LenientWhereTheFormatAllows) {
    DocBuilder unsorted;
    // The encoder sorts keys, but the decoder does not require it and keeps the order of the
    // table.
    Bytes doc = unsorted.finish(
        unsorted.object({{"b", unsorted.node(3, 1, 0)}, {"a", unsorted.node(3, 2, 0)}}));
    ValuePtr object = decode(doc);
    ASSERT_TRUE(object);
    EXPECT_EQ(std::string(object->object.members[0].key, 1), "b");

    DocBuilder padded;
    // An integer uses its first field alone, holding -5 in two's complement; the 12345 in the
    // second is ignored.
    uint64_t root = padded.node(3, static_cast<uint64_t>(-5), 12345);
    padded.doc[root + 3] = 0x77; // the bytes after the type are not looked at
    ValuePtr number = decode(padded.finish(root));
    ASSERT_TRUE(number);
    EXPECT_EQ(number->integer, -5);
}

TEST(Qrwv, HostileDocumentsAreRefused) {
    struct Case {
        const char* name;
        std::function<Bytes()> make;
    };
    const Case cases[] = {
        {"15 bytes", [] { return Bytes(15, 0); }},
        {"version 2",
         [] {
             DocBuilder b;
             Bytes doc = b.finish(b.node(3, 0, 0));
             doc[4] = 2;
             return doc;
         }},
        {"bad magic",
         [] {
             DocBuilder b;
             Bytes doc = b.finish(b.node(3, 0, 0));
             doc[0] = 'X';
             return doc;
         }},
        {"header only", [] { return DocBuilder().finish(16); }},
        {"root inside the header",
         [] {
             DocBuilder b;
             b.node(3, 0, 0);
             return b.finish(8);
         }},
        {"root past the end",
         [] {
             DocBuilder b;
             b.node(3, 0, 0);
             // This offset plus 24 wraps round to 23, so a bounds check that simply adds would let
             // it through.
             return b.finish(~0ull);
         }},
        {"root node cut short",
         [] {
             DocBuilder b;
             Bytes doc = b.finish(b.node(3, 0, 0));
             // A node needs all its 24 bytes inside the document, even when the missing one is
             // unused by its type.
             doc.resize(doc.size() - 1);
             return doc;
         }},
        {"root one byte into a node",
         [] {
             DocBuilder b;
             b.node(3, 0, 0);
             b.node(3, 0, 0);
             // The second node keeps offset 17 within bounds, so the refusal comes from what is
             // read there: a zero filler byte as the type.
             return b.finish(17);
         }},
        {"unknown type 0",
         [] {
             DocBuilder b;
             return b.finish(b.node(0, 0, 0));
         }},
        {"unknown type 1",
         [] {
             DocBuilder b;
             return b.finish(b.node(1, 0, 0));
         }},
        {"unknown type 10",
         [] {
             DocBuilder b;
             return b.finish(b.node(10, 0, 0));
         }},
        {"Bool a = 2",
         [] {
             DocBuilder b;
             return b.finish(b.node(2, 2, 0));
         }},
        {"string bytes past the end",
         [] {
             DocBuilder b;
             return b.finish(b.node(5, 16, 100));
         }},
        {"string offset past the end",
         [] {
             DocBuilder b;
             // A length of 0 does not excuse an offset outside the document.
             return b.finish(b.node(6, 1000, 0));
         }},
        {"string length wraps",
         [] {
             DocBuilder b;
             // 17 plus the largest 64-bit number wraps to 16, which looks like a position inside
             // the document.
             return b.finish(b.node(6, 17, ~0ull));
         }},
        {"invalid UTF-8 string",
         [] {
             DocBuilder b;
             return b.finish(b.string("a\xC0\x80"));
         }},
        {"surrogate in string",
         [] {
             DocBuilder b;
             // ED A0 80 would be the surrogate D800, which UTF-8 does not allow.
             return b.finish(b.string("\xED\xA0\x80"));
         }},
        {"array table past the end",
         [] {
             DocBuilder b;
             return b.finish(b.node(7, 16, 3));
         }},
        {"array count times 8 wraps",
         [] {
             DocBuilder b;
             uint64_t item = b.node(3, 0, 0);
             uint64_t table = b.table({item});
             // 2^61 entries of 8 bytes are 2^64, which wraps to 0 and would look like an empty
             // table.
             return b.finish(b.node(7, table, 1ull << 61));
         }},
        {"object count times 16 wraps",
         [] {
             DocBuilder b;
             uint64_t table = b.table({b.string("k"), b.node(3, 0, 0)});
             // Here 2^60 members of 16 bytes wrap to 0 in the same way.
             return b.finish(b.node(8, table, 1ull << 60));
         }},
        {"array item out of range",
         [] {
             DocBuilder b;
             return b.finish(b.array({5000}));
         }},
        {"array holds itself",
         [] {
             DocBuilder b;
             // The node's offset is not known yet, so the table gets a 0 that is overwritten once
             // the node exists.
             uint64_t table = b.table({0});
             uint64_t self = b.node(7, table, 1);
             qrwv_store_u64(&b.doc[table], self);
             return b.finish(self);
         }},
        {"two arrays in a loop",
         [] {
             DocBuilder b;
             uint64_t first_table = b.table({0});
             uint64_t first = b.node(7, first_table, 1);
             uint64_t second = b.array({first});
             // Closes the loop: first holds second, and second already holds first.
             qrwv_store_u64(&b.doc[first_table], second);
             return b.finish(first);
         }},
        {"duplicate keys",
         [] {
             DocBuilder b;
             return b.finish(b.object({{"a", b.node(3, 1, 0)}, {"a", b.node(3, 2, 0)}}));
         }},
        {"duplicate keys sharing one key node",
         [] {
             DocBuilder b;
             uint64_t key = b.string("k");
             uint64_t value = b.node(3, 1, 0);
             // Both members name the same key node, so keys are repeated without the text being
             // written twice.
             return b.finish(b.node(8, b.table({key, value, key, value}), 2));
         }},
        {"key is not a string",
         [] {
             DocBuilder b;
             // A node of type 6 instead of 5, with bytes inside the document, so the type is what
             // makes it unfit as a key.
             uint64_t key = b.node(6, 16, 1);
             return b.finish(b.node(8, b.table({key, b.node(3, 0, 0)}), 1));
         }},
        {"key of invalid UTF-8",
         [] {
             DocBuilder b;
             return b.finish(b.object({{"\xFF", b.node(3, 0, 0)}}));
         }},
        {"bad value in an object",
         [] {
             DocBuilder b;
             // The key is fine and its value is not; one bad child refuses the whole document.
             return b.finish(b.object({{"a", b.node(2, 7, 0)}}));
         }},
        {"one long string shared twice",
         [] {
             DocBuilder b;
             // The document has 1080 bytes but would decode into 2000 bytes of text. The encoder
             // writes a string once for each use, so its own documents do not share like this.
             uint64_t shared = b.string(std::string(1000, 's'));
             return b.finish(b.array({shared, shared}));
         }},
    };
    for (const Case& c : cases) {
        Bytes doc = c.make();
        EXPECT_FALSE(decode(doc)) << c.name;
    }
}

// A few kilobytes that point at one child again and again would decode into more nodes than
// there are atoms; the allowance per document stops it at once.
TEST(Qrwv, SharedNodeChainsAreRefused) {
    DocBuilder b;
    uint64_t node = b.node(3, 42, 0);
    // Each level multiplies by 16, so 24 levels would mean 16^24 = 2^96 numbers from 3688 bytes:
    // 40 for header and leaf, and 152 per level.
    for (int level = 0; level < 24; level++)
        node = b.array(std::vector<uint64_t>(16, node));
    Bytes doc = b.finish(node);
    EXPECT_GT(doc.size(), 3000u);
    EXPECT_LT(doc.size(), 5000u);
    EXPECT_FALSE(decode(doc));

    // The same shape with every child written once decodes.
    DocBuilder honest;
    std::vector<uint64_t> leaves;
    for (int i = 0; i < 16; i++)
        leaves.push_back(honest.node(3, i, 0));
    EXPECT_TRUE(decode(honest.finish(honest.array({honest.array(leaves), honest.array({})}))));
}

TEST(Qrwv, LargeObjectsWithALateDuplicateAreRefused) {
    // Offsets are valid in just one document, so each member list needs nodes from its own
    // builder.
    DocBuilder unique, duplicated;
    std::vector<std::pair<std::string, uint64_t>> members, with_duplicate;
    for (int i = 0; i < 5000; i++) {
        members.emplace_back("key" + std::to_string(i), unique.node(3, i, 0));
        with_duplicate.emplace_back("key" + std::to_string(i), duplicated.node(3, i, 0));
    }
    // The repeat comes 4983 members after the original, so a check limited to neighbouring keys
    // would miss it.
    with_duplicate.emplace_back("key17", duplicated.node(3, 0, 0));
    ValuePtr object = decode(unique.finish(unique.object(members)));
    ASSERT_TRUE(object);
    EXPECT_EQ(value_count(object.get()), 5000u);
    EXPECT_EQ(value_object_get(object.get(), "key4999")->integer, 4999);
    EXPECT_FALSE(decode(duplicated.finish(duplicated.object(with_duplicate))));
}

// A decoded tree can be changed like any other and encodes to the document of its new contents.
TEST(Qrwv, DecodedTreesGrowAndEncodeAgain) {
    ValuePtr built(value_new_object());
    for (int i = 0; i < 20; i++) {
        ValueNode* list = value_new_array();
        value_array_push(list, value_new_data(ValueKind::String, "x\0y", 3));
        value_object_set(built.get(), ("member" + std::to_string(i)).c_str(), list);
    }
    ByteBuffer document;
    ASSERT_TRUE(qrwv_encode(built.get(), document));
    ValuePtr decoded(qrwv_decode(document.data, document.length));
    // The document is released before the tree is used, so the decoded tree must not depend on its
    // memory.
    bytebuf_free(document);
    ASSERT_TRUE(decoded);
    // Both trees get the same changes: 50 new members, one removed, and a nested list that grows
    // from 1 item to 7.
    for (ValuePtr* tree : {&built, &decoded}) {
        ValueNode* root = tree->get();
        for (int i = 20; i < 70; i++)
            ASSERT_TRUE(value_object_set_int(root, ("member" + std::to_string(i)).c_str(), i));
        ASSERT_TRUE(value_object_remove(root, "member3"));
        for (int i = 0; i < 6; i++)
            ASSERT_TRUE(value_array_push(value_object_get(root, "member7"), value_new_int(i)));
    }
    ByteBuffer a, b;
    ASSERT_TRUE(qrwv_encode(built.get(), a));
    ASSERT_TRUE(qrwv_encode(decoded.get(), b));
    // The two objects hold their members in different orders, and sorting on output makes the
    // documents equal all the same.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(a.data), a.length),
              std::string(reinterpret_cast<char*>(b.data), b.length));
    bytebuf_free(a);
    bytebuf_free(b);
}

TEST(Qrwv, DecodeObjectWantsAnObject) {
    ByteBuffer none;
    EXPECT_EQ(qrwv_decode_object(none), nullptr);
    ValuePtr array(value_new_array());
    ByteBuffer buffer;
    ASSERT_TRUE(qrwv_encode(array.get(), buffer));
    EXPECT_EQ(qrwv_decode_object(buffer), nullptr);
    // A null pointer is refused although the length claims a full document.
    EXPECT_EQ(qrwv_decode(nullptr, 40), nullptr);
}
