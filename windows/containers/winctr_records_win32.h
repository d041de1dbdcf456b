// Container records, documents and folders of the Windows host: records and documents live
// in the host's registry and are reached through its in-process request function; folders lie
// under the user's local application data, each private to the user.
#pragma once

#include "windows/containers/winctr_registry_wire.h"

#include <cstdint>
#include <vector>

struct ValueNode;

// Sends and frees the message; true when the answer is a success.
bool winrec_send(ByteBuffer& message);
bool winrec_save(const RegistryRecordEntry& record, uint32_t field_mask);
bool winrec_list(const char* id_filter, std::vector<RegistryRecordEntry>& out);
// Between these calls (nested, per thread) equal reads are answered once and the lists of
// single ids come from one list of all records; any write, from any thread, voids them.
void winrec_batch_begin();
void winrec_batch_end();
bool winrec_remove(const char* id);
ValueNode* winrec_document_read(const char* id, const char* name);
bool winrec_document_write(const char* id, const char* name, const uint8_t* bytes, uint64_t length);
bool winrec_document_delete(const char* id, const char* name);

// "%LOCALAPPDATA%\QuernHaven" (a new text), or null.
char* winrec_state_folder();
// New paths or null.
char* winrec_container_folder(const char* id);
char* winrec_build_context_folder(const char* id);
char* winrec_transfer_folder(const char* transfer_id, bool create);

// Copies the tree (or deletes it without a destination); links and reparse points fail.
bool wintree_copy_or_delete(const char* source, const char* destination, int depth);
// Removes the tree; a link is removed, never its target. A missing path is removed.
bool wintree_remove(const wchar_t* path, int depth);
// Any reparse point below the path, or anything that cannot be read, counts as a link.
bool wintree_has_links(const char* path, int depth);
constexpr int wintree_depth_limit = 65;

struct ContainerRecord;
// The engine's record of a registry entry (the id normalised); false for an id that does not
// normalise.
bool winrec_to_container_record(const RegistryRecordEntry& entry, ContainerRecord& out);
