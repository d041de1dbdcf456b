// Single value nodes for building trees by hand in tests and test tools; nullptr when out of
// memory, which the tree functions take as an incomplete container.
#pragma once

#include "common/value_tree.h"

#include <cstdint>
#include <cstring>
#include <string>

inline ValueNode* text(const std::string& s) {
    return value_new_data(ValueKind::String, s.data(), s.size());
}

inline ValueNode* real(double number) {
    ValueNode* node = value_new(ValueKind::Double);
    if (node) node->number = number;
    return node;
}

// A node of the kind with exactly these bits (a double's bit pattern, a bool's 0 or 1, a
// scalar's value).
inline ValueNode* scalar(ValueKind kind, uint64_t bits) {
    ValueNode* node = value_new(kind);
    if (!node) return nullptr;
    if (kind == ValueKind::Double)
        std::memcpy(&node->number, &bits, sizeof bits);
    else if (kind == ValueKind::Bool)
        node->flag = static_cast<uint8_t>(bits);
    else
        node->bits = bits;
    return node;
}
