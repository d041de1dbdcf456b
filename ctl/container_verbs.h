// The container verbs that drive the container engine: start, stop, rebuild, delete, describe
// and support-image.
#pragma once

#include <cstdint>

// True when argv[2] names one of the verbs (argv[1] being "container").
bool ctl_container_is_verb(const char* word);
// Runs the verb of argv[2]; gives the exit status.
int ctl_container_verb_run(int argc, const char* const* argv);
// The index of an operation in message 35; names outside the table give 31.
uint16_t ctl_container_operation_index(const char* name);
