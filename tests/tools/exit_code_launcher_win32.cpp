// Runs a command line and prints its full exit code and a line feed on standard output, for
// tests that check codes above 255 from Linux:
//
//   exit_code_launcher_win32 COMMAND LINE...
#include "launch_common_win32.h"

int main() {
    return launch_and_print(nullptr);
}
