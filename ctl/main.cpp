// quernctl: registers and lists what Quern Haven serves, through its local API.
#include "ctl/command_runner.h"

int main(int argc, char** argv) {
    return ctl_main(argc, argv);
}
