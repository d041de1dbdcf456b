// Share archives: a managed container's definition, optionally its persistent data and the
// folders mounted into it, and a manifest, as one gzip tar built in a transfer folder (export)
// and unpacked, checked and registered as a new container on another host (import).
#pragma once

#include "common/byte_buffer.h"
#include "containers/container_host.h"

#include <string>

struct ValueNode;
struct ContainerRecord;
struct ContainerJobs;

constexpr int64_t share_manifest_version = 3;

// The export (prepareShare): archive, transfer id, file name, size and mount counts in
// `result`. On failure the transfer folder is gone.
bool container_share_prepare(const ContainerHost& host, const ContainerRecord& record,
                             const ValueNode* arguments, ValueNode* result, ByteBuffer* error);

// The import (finishImport): either the request for a mount destination or the new container
// with its build started.
bool transfer_finish_import(const ContainerHost& host, const ContainerJobs& jobs,
                            const ValueNode* arguments, ValueNode* result, ByteBuffer* error);

// The export's file name: bytes other than ASCII letters, digits, "-", "_" and bytes of 0x80
// or more become "-" ("Container" when nothing is left), then ".quernhaven-container".
std::string share_file_name(const char* display_name);
// A folder name made safe: bytes other than letters, digits, "-", "_", space, "." and bytes
// of 0x80 or more become "-", spaces and dots trimmed; `fallback` when nothing is left.
std::string share_folder_name(const char* text, const char* fallback);
