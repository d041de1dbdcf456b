// Threads for long work that needs more stack than the default.
#pragma once

#include <pthread.h>

enum : unsigned long { THREAD_BIG_STACK_SIZE = 4194304 };

// Create a joinable thread with a 4 MiB stack (default attributes when the attribute object
// cannot be set up); true when the thread runs.
bool thread_create_big_stack(pthread_t* thread, void* (*entry)(void*), void* argument);
