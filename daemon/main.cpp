#include "daemon/daemon_main.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--quernservice-exec") == 0) {
        // The managed-service launcher takes the whole argument vector here and never returns.
        std::fputs("The managed-service launcher is not available.\n", stderr);
        return 1;
    }
    return daemon_main(argc, argv);
}
