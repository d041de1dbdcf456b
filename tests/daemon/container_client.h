// A small client of a running quernhavend for container tests: operations as message 35 with
// their reply 109 decoded, and transfer messages on the body channel of route 9.
#pragma once

#include "common/api_messages.h"
#include "common/qrwv.h"
#include "common/value_tree.h"
#include "tests/daemon/daemon_test_support.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

// The other fields mean something only when answered is true. The result stays null when the reply
// carries none, so a caller has to test it even after ok.
struct OperationReply {
    bool answered = false;
    bool ok = false;
    std::string message;
    ValuePtr result;
};

// For a read, first is the offset to continue from and second the end of the export; for a write,
// first is the offset behind the stored piece. A non-zero has_message marks a refusal. The size is
// that of the raw body and is set even when the body is too short to be parsed.
struct TransferReply {
    bool answered = false;
    uint16_t has_message = 0;
    uint64_t first = 0, second = 0;
    std::string data, message;
    size_t size = 0;
};

inline ValueNode* client_text(const std::string& s) {
    return value_new_data(ValueKind::String, s.data(), s.size());
}

inline ValueNode* client_flag(bool b) {
    ValueNode* node = value_new(ValueKind::Bool);
    node->flag = b ? 1 : 0;
    return node;
}

// Raw transfer messages: operation 1 reads `length` bytes at `offset`; operation 2 writes
// `data` there (the data right behind the 48-byte head).
inline std::string transfer_message(uint16_t operation, const std::string& id, uint64_t offset,
                                    uint64_t length, const std::string& data = "") {
    // The head starts as zeros, so a field not filled below is sent as zero.
    std::string m(48, '\0');
    auto* b = reinterpret_cast<uint8_t*>(m.data());
    std::memcpy(b, "QHCT", 4);
    bytebuf_store_u16(b + 4, 1);
    bytebuf_store_u16(b + 6, operation);
    std::string hex;
    // Without its dashes a UUID has 32 hex digits. Text of another length skips the loop below and
    // leaves the identifier all zero, which lets a test send a request with no usable identifier.
    for (char c : id)
        if (c != '-') hex += c;
    // Each pair of digits becomes one byte: "0123..." puts 0x01 at offset 8 and 0x23 at offset 9.
    // A pair that does not start with a hex digit makes std::stoi throw.
    for (size_t i = 0; i < 16 && hex.size() == 32; i++)
        b[8 + i] = static_cast<uint8_t>(std::stoi(hex.substr(i * 2, 2), nullptr, 16));
    bytebuf_store_u64(b + 24, offset);
    bytebuf_store_u64(b + 32, length);
    // Only a write describes its data: it begins at byte 48, directly behind the head, and its
    // length has to fit in 32 bits.
    if (operation == 2) {
        bytebuf_store_u32(b + 40, 48);
        bytebuf_store_u32(b + 44, static_cast<uint32_t>(data.size()));
    }
    return m + data;
}

// Keeps only the socket path and the timeout. Transfers leave no state here: download and upload
// track their offsets themselves, so one client can serve several transfers.
struct ContainerClient {
    std::string socket;
    int timeout_ms = 60000;

    std::vector<uint8_t> ask(const std::vector<uint8_t>& message) const {
        std::vector<uint8_t> answer;
        // A failed exchange gives an empty vector, so callers do not parse a partial answer.
        if (exchange(socket, message, answer, timeout_ms) != Reply::answer) answer.clear();
        return answer;
    }

    OperationReply operation(uint16_t code, const std::string& id,
                             std::vector<std::pair<std::string, ValueNode*>> args = {}) const {
        // A call without arguments still encodes an object, an empty one.
        ValuePtr object(value_new_object());
        for (auto& [key, value] : args)
            value_object_set(object.get(), key.c_str(), value);
        ByteBuffer encoded, b;
        OperationReply reply;
        // Every early return leaves answered false, whether the encoding, the exchange or the
        // reply type was at fault.
        if (!qrwv_encode(object.get(), encoded) ||
            !api_container_request_encode(
                b, {code, 0, id, std::string(encoded.c_str(), encoded.length)}))
            return reply;
        std::vector<uint8_t> answer = ask(std::vector<uint8_t>(b.data, b.data + b.length));
        if (api_message_type(answer.data(), answer.size()) != 109) return reply;
        reply.answered = true;
        reply.ok = answer_status(answer) == 0;
        reply.message = answer_ref(answer, 6);
        std::string result = answer_ref(answer, 14);
        // An absent result is not decoded, which leaves the pointer null.
        if (!result.empty())
            reply.result.reset(
                qrwv_decode(reinterpret_cast<const uint8_t*>(result.data()), result.size()));
        return reply;
    }

    TransferReply transfer(const std::string& message) const {
        ByteBuffer route;
        TransferReply r;
        if (!api_ui_request_encode(route, {9, "", message})) return r;
        std::vector<uint8_t> answer =
            ask(std::vector<uint8_t>(route.data, route.data + route.length));
        if (api_message_type(answer.data(), answer.size()) != 107) return r;
        std::string body = answer_ref(answer, 16);
        r.size = body.size();
        // The fixed head of a reply is 40 bytes; the loads below reach up to its last byte.
        if (body.size() < 40 || body.compare(0, 4, "QHCT") != 0) return r;
        const auto* b = reinterpret_cast<const uint8_t*>(body.data());
        uint32_t data_at = bytebuf_load_u32(b + 24), data_length = bytebuf_load_u32(b + 28);
        uint32_t message_at = bytebuf_load_u32(b + 32), message_length = bytebuf_load_u32(b + 36);
        r.has_message = bytebuf_load_u16(b + 6);
        // The sums are made in 64 bits. In 32 bits an offset of 0xFFFFFFF0 with length 0x20 would
        // wrap to 0x10 and pass the check.
        if (uint64_t(data_at) + data_length > body.size() ||
            uint64_t(message_at) + message_length > body.size())
            return r;
        r.answered = true;
        r.first = bytebuf_load_u64(b + 8);
        r.second = bytebuf_load_u64(b + 16);
        if (data_length) r.data = body.substr(data_at, data_length);
        if (r.has_message) r.message = body.substr(message_at, message_length);
        return r;
    }

    // beginImport: the new transfer identifier, or "".
    std::string begin_import() const {
        OperationReply r = operation(26, "");
        ValueText id(r.ok && r.result ? value_object_get_string(r.result.get(), "transferID")
                                      : nullptr);
        // The text is copied into the returned string before id is destroyed.
        return id ? id.get() : "";
    }

    // The whole export in chunks; false with the reason when a chunk failed.
    bool download(const std::string& id, uint64_t chunk, std::string& out,
                  std::string& reason) const {
        out.clear();
        for (;;) {
            // The bytes received so far are also the next offset, so no separate position can
            // drift from the content.
            TransferReply r = transfer(transfer_message(1, id, out.size(), chunk));
            if (!r.answered || r.has_message) {
                reason = r.answered ? r.message : "no transfer reply";
                return false;
            }
            out += r.data;
            // With 10 bytes and a chunk of 4 the expected offsets are 4, 8 and 10. Any other value
            // means lost or repeated bytes. The loop ends once the offset reaches the total, so an
            // empty export takes one request.
            if (r.first != out.size()) {
                reason = "next offset " + std::to_string(r.first);
                return false;
            }
            if (r.first >= r.second) return true;
        }
    }

    // A new upload holding `bytes`, sent in chunks; "" with the reason when that failed.
    std::string upload(const std::string& bytes, uint64_t chunk, std::string& reason) const {
        std::string id = begin_import();
        if (id.empty()) {
            reason = "beginImport failed";
            return "";
        }
        // The chunk must be above zero, or the loop would not advance. Ten bytes in chunks of 4 go
        // as 4, 4 and 2, and the server has to confirm 4, 8 and 10. Empty content sends nothing
        // and still returns the new identifier.
        for (uint64_t at = 0; at < bytes.size(); at += chunk) {
            std::string piece = bytes.substr(at, chunk);
            TransferReply r = transfer(transfer_message(2, id, at, piece.size(), piece));
            if (!r.answered || r.has_message || r.first != at + piece.size()) {
                reason = r.answered ? r.message : "no transfer reply";
                return "";
            }
        }
        return id;
    }
};
