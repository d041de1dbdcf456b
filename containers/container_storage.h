// Images and storage of one runtime: the images the program may offer to remove, removing a
// container's image, and the storage summary and its two cleanups.
#pragma once

#include "common/byte_buffer.h"
#include "containers/container_host.h"
#include "containers/container_record.h"

#include <cstdint>

struct ValueNode;

// The user's id in workspace image tags ("quernmill/workspace-<uid>:"), set by the host at
// start-up; -1 until then.
void container_storage_set_uid(long uid);
long container_storage_uid();

// A size text such as "1.5GB" or "512MiB (66%)" in bytes, rounded; false when it is none.
bool container_size_parse(const char* text, uint64_t& bytes);

// The offered images of the provider as an array of {reference, imageBytes} sorted by
// reference, leaving out the image of `leave_out` (a container id, or null) from the
// protected ones. False with the message and an empty array when a command fails.
bool container_image_inventory(const ContainerHost& host, const char* provider_id,
                               const RuntimeProvider& provider, const char* leave_out,
                               ValueNode** out, ByteBuffer* error);

// Host slot 17 on every host: removes "quernhaven/container-<id>:latest" when the inventory
// offers it (an unknown provider succeeds at once).
bool ctrhost_image_remove_offered(const ContainerHost& host, const ContainerRecord* record,
                                  const char* provider_id, ByteBuffer* error);

// containerStorage, cleanContainerStorage and cleanContainerBuildCache: `result` gets the
// member "storage". `endpoint` is the engine's address shown to the user.
bool container_storage_request(const ContainerHost& host, const ValueNode* arguments,
                               ValueNode* result, const char* operation, const char* endpoint,
                               ByteBuffer* error);
