// What a container says about its apps, from a hostile container: the app list, image-app
// lines, the port map, the overview body, the discovery words and the icon tar stream. Nothing
// reads outside the bytes; kept results keep their promises.
#include "daemon/container_apps.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const char* text = reinterpret_cast<const char*>(data + 1);
    size_t n = size - 1;
    switch (data[0] % 6) {
    case 0: {
        ContainerAppTable table;
        container_app_table_parse(text, n, table);
        for (size_t row = 0; row < table.rows.size(); row++)
            container_app_field(table, row, "socket_path");
        break;
    }
    case 1: {
        std::vector<ContainerImageApp> apps;
        container_image_apps_parse(text, n, apps);
        for (const ContainerImageApp& app : apps)
            if (app.port < 1 || app.port > 65535 || app.socket_path.empty() ||
                app.socket_path[0] != '/' || app.socket_path.find(' ') != std::string::npos)
                std::abort();
        break;
    }
    case 2: {
        uint32_t port = container_port_map_lookup(text, n, 8080);
        if (port > 65535) std::abort();
        break;
    }
    case 3: {
        std::vector<std::string> running;
        container_overview_running(data + 1, n, running);
        break;
    }
    case 4: {
        std::vector<std::string> ids;
        container_discovery_ids(text, n, ids);
        break;
    }
    default: {
        ByteBuffer icon;
        if (container_icon_tar_member(data + 1, n, container_icon_limit, icon) &&
            icon.length > container_icon_limit)
            std::abort();
    }
    }
    return 0;
}
