// The container's state document as the engine uses it: members stored only when they
// change, the build marker that one start at a time may claim, and the test for it.
#pragma once

#include "containers/container_host.h"
#include "containers/container_record.h"
#include "containers/container_view.h"

#include <mutex>
#include <string>
#include <vector>

struct ValueNode;

// Stores the value (taken) as the member unless `state`'s member already encodes to the same
// bytes; `state` is the document as loaded, or null to load it now.
void container_state_set_if_changed(const ContainerHost& host, const ContainerRecord& record,
                                    const ValueNode* state, const char* member, ValueNode* value);
// transientState is a non-empty text.
bool container_state_is_transient(const ValueNode* state);
bool container_is_transient(const ContainerHost& host, const ContainerRecord& record);
// Sets transientState to the text unless a build holds it already; tested and set in one step,
// so of two concurrent starts exactly one gets true.
bool container_state_claim_transient(const ContainerHost& host, const char* id, const char* text);
// The one lock of every read-modify-write of a configuration document in this process (volume
// recording, realized, resource updates, edits): reload, change, save under it.
std::mutex& container_configuration_mutex();
// Under that lock: loads the configuration (an empty one when there is none), lets `change`
// change it and saves it when `change` returns true. False when it declined or the save failed.
bool container_configuration_update(const RuntimeProvider& provider, const char* id,
                                    bool (*change)(ValueNode* configuration, void* argument),
                                    void* argument);

// A text member of a new value, or null when memory ran out.
ValueNode* container_state_text(const char* text);

// What the detail record needs of its host beyond the table; empty members are skipped.
struct ContainerDetailSource {
    ContainerSummarySource summary;
    void* context;
    // The runtime state with the reason when it is "unavailable"; empty: host slot 16.
    const char* (*state_query)(void* context, const ContainerRecord& record, ByteBuffer* error);
    // Queues a relay request: kind 1 watches the container, kind 2 ends the watch.
    void (*watch_request)(void* context, int kind, const ContainerRecord& record,
                          const char* runtime_name);
    // The app list read from a watched container, with host addresses; empty or null: the
    // apps last seen (cachedApps) are shown. Icons are named by their icon-cache key; icon
    // bytes are never kept in the state.
    ValueNode* (*apps_read)(void* context, const ContainerRecord& record);
    // The apps as shown (icons attached; running and host addresses only while watched);
    // empty: the list as it stands.
    ValueNode* (*apps_view)(void* context, const ValueNode* apps, const ContainerRecord& record,
                            bool watched);
    // The shell command text of a word list (null-terminated); empty: the words as shell words.
    char* (*command_text)(void* context, const char* const* words);
};

// The detail view of one container. Never fails: problems become its state and messages.
// Null only when memory ran out.
ValueNode* container_detail(const ContainerDetailSource& source, const ContainerRecord& record);
// Adds mounts, persistentData, definition and buildProgress of an owned container; false
// when its Dockerfile could not be read (only buildProgress is added then).
bool container_definition_summary(const ContainerHost& host, const ContainerRecord& record,
                                  ValueNode* detail);

// One line of "quernctl image list-commands": tab-separated, percent-encoded fields.
struct ContainerListedCommand {
    std::string id;
    std::string display_name;
    std::string folder;
    std::string user;
    std::string icon_path;
    std::vector<std::string> words;
};
// False for a line that describes no command, and for one whose decoded fields hold a NUL.
bool container_command_line_parse(const char* line, size_t length, ContainerListedCommand& out);
