// The apps inside a managed container: the registration list of the container's quernctl,
// which of them run, the host address each app is reached at (written back into the
// container), the discovery after a start, the apps view and the apps' icons.
#pragma once

#include "common/byte_buffer.h"
#include "containers/container_record.h"

#include <cstdint>
#include <string>
#include <vector>

struct ValueNode;

constexpr uint64_t container_icon_limit = 524288;
constexpr uint64_t container_endpoint_icon_limit = 65536;

// `quernctl app list` output: a header of column names, then tab-separated lines whose fields
// are unescaped (\t, \n, \r, \\) as quernctl escapes them.
struct ContainerAppTable {
    std::vector<std::string> columns;
    std::vector<std::vector<std::string>> rows;
};
void container_app_table_parse(const char* text, size_t length, ContainerAppTable& out);
// The row's field of a column by its header name; "" when the column is missing.
const std::string& container_app_field(const ContainerAppTable& table, size_t row,
                                       const char* column);

// One start file of an image app: "service\tport\tsocket" lines as the image-app script
// prints them.
struct ContainerImageApp {
    std::string service_id;
    uint32_t port = 0;
    std::string socket_path;
};
void container_image_apps_parse(const char* text, size_t length,
                                std::vector<ContainerImageApp>& out);
// The host port that `docker port` output maps the container port to; 0 when none.
uint32_t container_port_map_lookup(const char* text, size_t length, uint32_t container_port);
// The ids of the services whose state is "running" in an overview answer body.
void container_overview_running(const uint8_t* body, uint64_t length,
                                std::vector<std::string>& out);
// Service ids named by the discovery script's words (".sh" scripts, ".quernregistration"s).
void container_discovery_ids(const char* text, size_t length, std::vector<std::string>& out);
// The one regular file of a tar stream of one member, at most `limit` bytes; false for
// anything else (folders, links, several members, a damaged stream).
bool container_icon_tar_member(const uint8_t* bytes, uint64_t length, uint64_t limit,
                               ByteBuffer& out);

// Reading and addressing (they run commands in the container).
ValueNode* container_apps_read(const ContainerRecord& record, const ValueNode* configuration);
void container_apps_assign_addresses(const ContainerRecord& record, ValueNode* apps);
// The host address of an app object: its relay host socket, or tcp://127.0.0.1:<port>.
std::string container_app_host_address(const ContainerRecord& record, const ValueNode* app);
void container_app_discovery(const ContainerRecord& record);
ValueNode* container_apps_view(const ValueNode* apps, const ContainerRecord& record, bool watched);
ValueNode* container_app_icon_lookup(const ValueNode* app, const ContainerRecord& record);
ValueNode* container_icon_copy(const ContainerRecord& record, const char* path, const char* key);
// The watched detail's list: read, addressed, and each running app's socket made reachable.
ValueNode* container_apps_detail_read(const ContainerRecord& record);

// Host slots 19, 20 and 21.
void ctrhost_container_stopped_linux(void* context, const char* id);
void ctrhost_container_started_linux(void* context, const char* id);
void ctrhost_app_starting_linux(void* context, const ContainerRecord* record,
                                const char* service_id);
