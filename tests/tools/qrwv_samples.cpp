// Writes the documents of a fixed set of value trees to standard output, each preceded by its
// u32 little-endian length, so that the outputs of two builds can be compared byte for byte.
#include "common/qrwv.h"
#include "tests/common/value_nodes.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace {

// The number is appended without padding, so i = 7 with prefix "key" gives "key7", and names do
// not sort in numeric order: "key10" comes before "key2".
std::string numbered(const char* prefix, unsigned i) {
    std::string name(prefix);
    name += std::to_string(i);
    return name;
}

// The empty configuration must already hold the "mounts" and "publishedPorts" arrays. The pointers
// fetched from it refer into root, so what is pushed through them becomes part of the returned
// tree.
ValueNode* configuration() {
    ValueNode* root = container_configuration_empty();
    ValueNode* mounts = value_object_get(root, "mounts");
    for (int i = 0; i < 3; i++) {
        ValueNode* mount = value_new_object();
        value_object_set(mount, "source", text(numbered("/home/user/project", i)));
        value_object_set(mount, "target", text(numbered("/workspace/", i)));
        // Only the middle mount is read-only, so both values of the flag occur in the document.
        value_object_set_bool(mount, "readOnly", i == 1);
        value_array_push(mounts, mount);
    }
    ValueNode* ports = value_object_get(root, "publishedPorts");
    ValueNode* port = value_new_object();
    value_object_set_int(port, "hostPort", 8080);
    value_object_set_int(port, "containerPort", 80);
    value_object_set(port, "protocol", text("tcp"));
    value_array_push(ports, port);
    value_object_set(root, "networkMode", text("bridge"));
    value_object_set_bool(root, "useInit", true);
    return root;
}

ValueNode* numbers() {
    ValueNode* root = value_new_array();
    // These doubles are easily altered by a careless conversion: -0.0 differs from 0.0 only in its
    // sign bit, 5e-324 is the smallest subnormal, and 1.0 / 3.0 needs the full mantissa.
    for (double d :
         {0.0, -0.0, 1.5, -1e300, 5e-324, 1.0 / 3.0, std::numeric_limits<double>::infinity()})
        value_array_push(root, real(d));
    value_array_push(root, scalar(ValueKind::Double, 0x7FF8000000000000ull)); // quiet NaN
    // NaNs are given as raw bits because passing them through a double could change them. This one
    // has the sign set and the top mantissa bit clear, so it is a signalling NaN that some
    // hardware would turn quiet on a load or conversion.
    value_array_push(root, scalar(ValueKind::Double, 0xFFF4000000C0FFEEull)); // NaN with payload
    value_array_push(root, scalar(ValueKind::Scalar64, 0));
    value_array_push(root, scalar(ValueKind::Scalar64, 0xDEADBEEFCAFEF00Dull));
    // The casts give the list a single element type; with plain int literals beside INT64_MIN the
    // type could not be deduced.
    for (int64_t i : {INT64_MIN, static_cast<int64_t>(-1), static_cast<int64_t>(0), INT64_MAX})
        value_array_push(root, value_new_int(i));
    ValueNode* flag = value_new(ValueKind::Bool);
    if (flag) flag->flag = 1;
    value_array_push(root, flag);
    value_array_push(root, value_new(ValueKind::Bool));
    return root;
}

// Text is spelled as UTF-8 byte escapes, so the result does not depend on the encoding the
// compiler assumes for the source.
ValueNode* unicode() {
    ValueNode* root = value_new_object();
    value_object_set(root, "\xC3\xA9t\xC3\xA9", text("caf\xC3\xA9"));
    value_object_set(root, "\xE6\x97\xA5\xE6\x9C\xAC",
                     text("\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"));
    value_object_set(root, "emoji", text("\xF0\x9F\x98\x80\xF0\x9F\x8E\x89"));
    // F4 8F BF BF is U+10FFFF, the highest code point Unicode has.
    value_object_set(root, "max", text("\xF4\x8F\xBF\xBF"));
    // The explicit length keeps both zero bytes: a, 0, b, 0. Built from a plain C string it would
    // end after "a".
    value_object_set(root, "nul", text(std::string("a\0b\0", 4)));
    value_object_set(root, "", text(""));
    // "Z" (0x5A) is added after keys such as "max" that start with a higher byte, so insertion
    // order and byte order differ here.
    value_object_set(root, "Z", text("upper sorts before lower"));
    return root;
}

ValueNode* byte_strings() {
    ValueNode* root = value_new_array();
    std::string all;
    for (int i = 0; i < 256; i++)
        all += static_cast<char>(i);
    // The size has to be passed along, since the very first byte is zero.
    value_array_push(root, value_new_data(ValueKind::Bytes, all.data(), all.size()));
    value_array_push(root, value_new_data(ValueKind::Bytes, nullptr, 0));
    // FF and FE never occur in valid UTF-8, so these bytes cannot pass as text.
    value_array_push(root, value_new_data(ValueKind::Bytes, "\xFF\xFE", 2));
    return root;
}

ValueNode* empties() {
    ValueNode* root = value_new_object();
    value_object_set(root, "array", value_new_array());
    value_object_set(root, "object", value_new_object());
    ValueNode* nested = value_new_array();
    value_array_push(nested, value_new_array());
    value_array_push(nested, value_new_object());
    value_object_set(root, "nested", nested);
    return root;
}

ValueNode* long_strings() {
    ValueNode* root = value_new_array();
    std::string pattern;
    // Whole lines are added until the size reaches the limit. The lines for 0 to 999 take 8890
    // bytes and those for 1000 to 7110 take 10 each, so the text ends at exactly 70000 bytes, more
    // than 16 bits can count.
    for (unsigned i = 0; pattern.size() < 70000; i++)
        pattern += numbered("line ", i) + "\n";
    value_array_push(root, text(pattern));
    std::string accents;
    // Each character takes two bytes, giving 65536 bytes but only 32768 characters; a length
    // counted in characters would show up at once.
    for (int i = 0; i < 32768; i++)
        accents += "\xC3\xA9";
    value_array_push(root, text(accents));
    return root;
}

ValueNode* many_keys() {
    ValueNode* root = value_new_object();
    for (unsigned i = 0; i < 1000; i++) {
        // 7919 shares no factor with 1000, so i runs through each key number once, out of order:
        // 0, 919, 838 and so on. No key is set twice, and each value records its insertion
        // position.
        unsigned scrambled = (i * 7919u) % 1000u;
        value_object_set_int(root, numbered("key", scrambled).c_str(), i);
    }
    return root;
}

// Builds from the inside out. The string is level one and each pass wraps it once more, so the
// finished tree has QRWV_MAX_DEPTH levels, counting the string. Odd passes add an array, even ones
// an object.
ValueNode* deepest() {
    ValueNode* node = text("bottom");
    for (int i = 1; i < QRWV_MAX_DEPTH; i++) {
        ValueNode* outer = i % 2 ? value_new_array() : value_new_object();
        if (i % 2)
            value_array_push(outer, node);
        else
            value_object_set(outer, "down", node);
        node = outer;
    }
    return node;
}

// Takes over the tree, which is released on every return path. The size is checked before it is
// narrowed to 32 bits, so the prefix cannot wrap; a failed encoding writes nothing.
bool write_document(ValueNode* tree) {
    ValuePtr owned(tree);
    ByteBuffer document;
    if (!qrwv_encode(owned.get(), document) || document.length > UINT32_MAX) return false;
    uint8_t length[4];
    bytebuf_store_u32(length, static_cast<uint32_t>(document.length));
    return std::fwrite(length, 1, 4, stdout) == 4 &&
           std::fwrite(document.data, 1, document.length, stdout) == document.length;
}

} // namespace

int main() {
#ifdef _WIN32
    // In text mode Windows would write each 0x0A byte as 0D 0A, and the documents would no longer
    // match their length prefixes.
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    // The documents carry no names, so position alone identifies a sample. Inserting or reordering
    // entries shifts everything after them in a comparison.
    ValueNode* (*const samples[])() = {
        value_new_object, [] { return text("hi"); },
        configuration,    numbers,
        unicode,          byte_strings,
        empties,          long_strings,
        many_keys,        deepest,
    };
    for (auto make : samples) {
        if (!write_document(make())) {
            std::fprintf(stderr, "qrwv_samples: a sample could not be encoded\n");
            return 1;
        }
    }
    // Output may still sit in the stdio buffer after a successful fwrite, so a full disk can first
    // show here.
    return std::fflush(stdout) == 0 ? 0 : 1;
}
