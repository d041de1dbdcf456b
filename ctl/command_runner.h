// quernctl's top level: dispatch of the command line, the inputs read before sending, the
// exchange and the printing of the answer.
#pragma once

#include "common/byte_buffer.h"
#include "ctl/command_request.h"

#include <string>

// The program's entry: reads the arguments (Windows: the UTF-16 command line) and dispatches.
int ctl_main(int argc, char** argv);
// Parses, encodes, exchanges and prints; gives the exit status.
int ctl_run_command(int argc, const char* const* argv);
