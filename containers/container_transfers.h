// Moving a share archive in chunks: the transfer message ("QHCT") that reads a chunk of an
// export or writes a chunk of an upload, its reply, and the operations that begin and cancel
// an import. One request per chunk; every outcome is a reply.
#pragma once

#include "common/byte_buffer.h"
#include "containers/container_host.h"

#include <cstdint>

struct ValueNode;

constexpr uint64_t transfer_message_head = 48;
constexpr uint64_t transfer_reply_head = 40;
constexpr uint64_t transfer_chunk_limit = 16000000; // a chunk and its reply fit one API frame
constexpr const char* transfer_export_file = "container.quernhaven-container";
constexpr const char* transfer_upload_file = "upload.quernhaven-container";

// Holds one upload still while a chunk is checked, compared or written and its size read, so
// two writers cannot both take one offset. `acquire` gives a token or null (the write then
// fails as unsaved); without the pair a process-wide lock is used.
struct TransferUploadLock {
    void* (*acquire)(const char* path) = nullptr;
    void (*release)(void* token) = nullptr;
};

// The parsed head of a transfer message.
struct TransferMessage {
    uint16_t version = 0;
    uint16_t operation = 0;
    char transfer_id[container_id_size] = {};
    uint64_t offset = 0;
    uint64_t length = 0;
    uint32_t data_offset = 0;
    uint32_t data_length = 0;
};

// The head of a message of at least 48 bytes with magic and version 1; else null with the
// message that the reply carries.
const char* transfer_message_parse(const uint8_t* message, uint64_t length, TransferMessage& out);

// A 40-byte head, the data, then the message (a message reply has zeros and no data). False
// only when memory ran out.
bool transfer_reply_write(ByteBuffer& out, uint64_t first, uint64_t second, const uint8_t* data,
                          uint64_t data_length, const char* message);

// Every transfer message ends in one reply. False only when memory ran out.
bool transfer_handle_message(const ContainerHost& host, const TransferUploadLock* lock,
                             const uint8_t* message, uint64_t length, ByteBuffer& reply);

// `transferID` of the arguments, lower-cased, as a UUID; else "The transfer identifier is
// invalid.".
bool transfer_id_argument(const ValueNode* arguments, char out[container_id_size],
                          ByteBuffer* error);
