#include "daemon/daemon_main.h"
#include "daemon/service_launch.h"

#include <cstring>

int main(int argc, char** argv) {
    // The second stage of a managed service's start: it replaces itself with the service or
    // returns the status of its failure, and never runs the daemon.
    if (argc >= 2 && std::strcmp(argv[1], "--quernservice-exec") == 0)
        return svcmgr_exec_child(argc, argv);
    return daemon_main(argc, argv);
}
