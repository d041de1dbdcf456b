// The two tables through which the container engine reaches everything that differs between
// the Linux daemon and the Windows host: the host table (one per host program) and the
// runtime provider table (one per opened runtime).
//
// The engine makes no system call of its own. Every slot gets the table's context first;
// the engine calls a slot only through the table, and the slots a host may leave empty are
// tested before the call. Slots that have a wrapper below are called from that wrapper only,
// so an empty slot is handled the same way everywhere.
#pragma once

#include "common/byte_buffer.h"

#include <cstdint>
#include <string>
#include <vector>

struct ValueNode;
struct ContainerRecord;
struct BuildDescription;
struct RuntimeProvider;

constexpr size_t container_id_size = 37;           // 36 characters and the NUL
constexpr size_t container_runtime_name_size = 80; // slot 10's buffer
constexpr size_t container_image_name_size = 100;  // slot 11's buffer

// The machine's CPU and memory limits for one runtime (slot 2).
struct HostLimits {
    uint8_t known = 0;
    uint32_t default_cpus = 0;
    uint32_t max_cpus = 0;
    uint32_t default_memory_mb = 0;
    uint32_t max_memory_mb = 0;
};

// What a host that does not know its limits answers.
HostLimits host_limits_fallback();

// The folder and files of the support image (provider slot 16).
struct SupportResources {
    std::string folder;
    std::vector<std::string> file_names; // relative to the folder; their count is the size
    std::string dockerfile_path;
};

using CtrAsyncFunction = void (*)(void* argument);

// Texts marked "new" are malloc()ed and freed by the caller.
struct ContainerHost {
    void* context;                   // the Linux table holds none
    const char* host_noun;           // fills "on this %s"
    const char* const* provider_ids; // in the host's order
    uint64_t provider_count;

    // 0-5: providers.
    const char* (*ctrhost_provider_display_name)(void* context, const char* provider_id);
    bool (*ctrhost_provider_available)(void* context, const char* provider_id, int refresh,
                                       ByteBuffer* error);
    HostLimits (*ctrhost_host_limits)(void* context, const char* provider_id);
    bool (*ctrhost_provider_updates_resources)(void* context, const char* provider_id);
    bool (*ctrhost_provider_open)(void* context, const char* provider_id, const char* id,
                                  int report_build_progress, RuntimeProvider* out);
    void (*ctrhost_provider_close)(void* context, RuntimeProvider* provider);
    // 6-9: records.
    bool (*ctrhost_records_list)(void* context, ContainerRecord** out, uint64_t* count,
                                 ByteBuffer* error);
    bool (*ctrhost_record_save)(void* context, const ContainerRecord* record, ByteBuffer* error);
    bool (*ctrhost_record_remove)(void* context, const char* id, ByteBuffer* error);
    void (*ctrhost_configuration_delete)(void* context, const char* id);
    // 10-13: names and folders.
    void (*ctrhost_runtime_name)(void* context, const char* id,
                                 char out[container_runtime_name_size]);
    void (*ctrhost_image_name)(void* context, const char* id, char out[container_image_name_size]);
    char* (*ctrhost_container_folder)(void* context, const ContainerRecord* record, int create);
    char* (*ctrhost_build_context_folder)(void* context, const ContainerRecord* record, int create);
    // 14-16: state.
    ValueNode* (*ctrhost_state_load)(void* context, const char* id);
    // The value is the slot's to keep (null removes the member; a null name the entry).
    void (*ctrhost_state_set)(void* context, const char* id, const char* member, ValueNode* value);
    const char* (*ctrhost_runtime_state)(void* context, const ContainerRecord* record);
    // 17-23: images and notices.
    bool (*ctrhost_image_remove)(void* context, const ContainerRecord* record,
                                 const char* provider_id, ByteBuffer* error);
    void (*ctrhost_provider_image_removed)(void* context, const char* provider_id); // optional
    void (*ctrhost_container_stopped)(void* context, const char* id);
    void (*ctrhost_container_started)(void* context, const char* id);
    void (*ctrhost_app_starting)(void* context, const ContainerRecord* record,
                                 const char* service_id);             // optional
    void (*ctrhost_containers_changed)(void* context);                // optional
    void (*ctrhost_container_deleted)(void* context, const char* id); // optional
    // 24-28: work, locks, picker, the daemon inside a container.
    bool (*ctrhost_run_async)(void* context, CtrAsyncFunction function, void* argument);
    void (*ctrhost_operation_lock)(void* context);
    void (*ctrhost_operation_unlock)(void* context);
    char* (*ctrhost_choose_folder)(void* context); // optional; new path or null
    bool (*ctrhost_service_request)(void* context, const ContainerRecord* record, uint16_t route,
                                    const char* query, const uint8_t* body, uint64_t body_length,
                                    uint32_t* status, ByteBuffer* answer, ByteBuffer* error);
    // 29-43: files, folders and archives.
    bool (*ctrhost_tree_copy)(void* context, const char* source, const char* destination,
                              ByteBuffer* error);
    bool (*ctrhost_tree_remove)(void* context, const char* path);
    bool (*ctrhost_tree_has_links)(void* context, const char* path);
    bool (*ctrhost_path_move)(void* context, const char* from, const char* to);
    bool (*ctrhost_is_directory)(void* context, const char* path);
    bool (*ctrhost_is_absolute_path)(void* context, const char* path);
    const char* (*ctrhost_path_base_name)(void* context, const char* path);
    char* (*ctrhost_transfer_folder)(void* context, const char* transfer_id, int create);
    bool (*ctrhost_archive_create)(void* context, const char* archive, const char* folder,
                                   const char* const* entries, ByteBuffer* error);
    bool (*ctrhost_archive_extract)(void* context, const char* archive, const char* destination,
                                    ByteBuffer* error);
    int64_t (*ctrhost_file_size)(void* context, const char* path);
    bool (*ctrhost_file_read_at)(void* context, const char* path, uint64_t offset, uint64_t length,
                                 ByteBuffer* out, uint64_t* file_size);
    bool (*ctrhost_file_write_at)(void* context, const char* path, uint64_t offset,
                                  const uint8_t* data, uint64_t length, uint64_t* new_size);
    char* (*ctrhost_share_folder_default)(void* context);
    char* (*ctrhost_path_normalize)(void* context, const char* path);
    // 44-46: clocks and the runtime descriptor.
    uint64_t (*ctrhost_time_wall_ms)(void* context);
    void (*ctrhost_sleep_ms)(void* context, uint64_t milliseconds);
    ValueNode* (*ctrhost_runtime_descriptor)(void* context, const char* provider_id,
                                             const char* base_image);
};

constexpr size_t container_host_slot_count = 47;

// What the engine says when slot 4 cannot open a runtime.
constexpr const char* container_runtime_unavailable = "The container runtime is unavailable.";
constexpr const char* container_transfer_unprepared = "Quern Haven could not prepare the transfer.";

// One opened runtime, filled by host slot 4 and released by slot 5.
struct RuntimeProvider {
    void* context;
    const char* cli_label;   // "docker", "wsl.container"
    const char* remove_verb; // removes containers and volumes
    uint8_t is_docker;
    uint8_t supports_init;
    uint8_t supports_stop_timeout;
    uint8_t supports_restart_policies;
    uint8_t supports_host_networking;
    uint8_t data_copy_without_network;
    uint8_t publish_with_protocol_suffix;
    const char* build_label_filter;     // or null
    const char* support_image_override; // or null
    const char* path_separators;

    // 1-9: the runtime's client and files.
    bool (*provider_run)(void* context, const char* const* arguments, ByteBuffer* out);
    bool (*provider_path_exists)(void* context, const char* path);
    bool (*provider_is_directory)(void* context, const char* path);
    bool (*provider_overlaps_own_folders)(void* context, const char* path);
    char* (*provider_path_join)(void* context, const char* folder, const char* name);
    bool (*provider_make_directory)(void* context, const char* path);
    bool (*provider_read_file)(void* context, const char* path, uint64_t limit, ByteBuffer* out);
    bool (*provider_write_file)(void* context, const char* path, const uint8_t* data,
                                uint64_t length);
    bool (*provider_remove_file)(void* context, const char* path);
    // 10-14: documents and identifiers.
    ValueNode* (*provider_configuration_load)(void* context, const char* id);
    bool (*provider_configuration_save)(void* context, const char* id, const ValueNode* document);
    bool (*provider_new_identifier)(void* context, char out[container_id_size]);
    bool (*provider_prepare_helpers)(void* context, const char* helpers_folder); // optional
    bool (*provider_save_runtime_name)(void* context, const char* id, const char* runtime_name);
    // 15-18: builds and starts.
    char* (*provider_stage_build_context)(void* context, const BuildDescription* build,
                                          ByteBuffer* error); // optional
    bool (*provider_support_resources)(void* context, SupportResources* out);
    bool (*provider_inspect_image)(void* context, const char* image,
                                   ValueNode** out); // optional
    bool (*provider_wait_started)(void* context, const char* runtime_name,
                                  ByteBuffer* out); // optional
    // 19-20: clock and log.
    uint64_t (*provider_clock_ms)(void* context);
    void (*provider_log)(void* context, const char* text);
};

constexpr size_t runtime_provider_slot_count = 20;

// Thin operations over the tables.
bool ctrhost_provider_create(const ContainerHost& host, const char* provider_id,
                             const ContainerRecord* record, int report_build_progress,
                             RuntimeProvider& out);
void ctrhost_provider_free(const ContainerHost& host, RuntimeProvider& provider);
// The record's runtime name when it has one, else slot 10 into the buffer.
const char* ctrhost_runtime_name_of(const ContainerHost& host, const ContainerRecord& record,
                                    char buffer[container_runtime_name_size]);
void ctrhost_state_set_member(const ContainerHost& host, const ContainerRecord& record,
                              const char* member, ValueNode* value);
void ctrhost_notify_changed(const ContainerHost& host);
void ctrhost_notify_image_removed(const ContainerHost& host, const char* provider_id);
// Slot 2, or the fallback when the host has no such slot.
HostLimits ctrhost_limits(const ContainerHost& host, const char* provider_id);
uint32_t ctrhost_effective_cpus(const ContainerHost& host, const char* provider_id,
                                uint32_t requested);
uint32_t ctrhost_effective_memory(const ContainerHost& host, const char* provider_id,
                                  uint32_t requested_mb);

char* provider_path_join_checked(const RuntimeProvider& provider, const char* folder,
                                 const char* name);
bool provider_path_exists_checked(const RuntimeProvider& provider, const char* path);
// Without a buffer the output is collected and dropped.
bool provider_run_capture(const RuntimeProvider& provider, const char* const* arguments,
                          ByteBuffer* out);
bool provider_run_verb(const RuntimeProvider& provider, const char* verb, const char* option,
                       const char* name);
// "start", then the provider's wait when it has one. On failure `out` is the failure message,
// followed by a line feed and the wait's output when there was any.
bool provider_start_container(const RuntimeProvider& provider, const char* runtime_name,
                              const char* failure_message, ByteBuffer& out);
constexpr uint64_t provider_text_limit = 67108864;
// A whole file of at most 64 MiB as a new text; null when unreadable or holding a NUL.
char* provider_read_text(const RuntimeProvider& provider, const char* path);
// The runtime's JSON answer from its first "{"; null when there is no object there.
ValueNode* runtime_output_json_object(const ByteBuffer& output);

// The ranges that requests for CPUs and memory must lie in.
constexpr uint32_t container_memory_minimum_mb = 128;
constexpr uint32_t container_cpus_limit_unknown = 1024;
constexpr uint32_t container_memory_limit_unknown_mb = 1073741824;
uint32_t container_cpus_maximum(const HostLimits& limits);
uint32_t container_memory_maximum(const HostLimits& limits);

// The display name through slot 0, or "The container runtime" when the host has none for it.
const char* ctrhost_display_name_of(const ContainerHost& host, const char* provider_id);
// The host's own text for a provider id (exact comparison), or null.
const char* ctrhost_provider_known(const ContainerHost& host, const char* provider_id);
// The provider of a create: the given one must be offered; without one, the first available,
// else the first. Null with the message in error when refused.
const char* ctrhost_provider_chosen(const ContainerHost& host, const char* requested,
                                    ByteBuffer* error);
// The provider of supportImage, duplicate and changeRuntime: it must be given and offered.
const char* ctrhost_provider_required(const ContainerHost& host, const char* requested,
                                      ByteBuffer* error);
