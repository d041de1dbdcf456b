/*
 * Starts a thread through a short-lived attribute object, which is destroyed once pthread_create
 * returns because the running thread no longer needs it.
 */
#include "common/thread_util.h"

bool thread_create_big_stack(pthread_t* thread, void* (*entry)(void*), void* argument) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return pthread_create(thread, nullptr, entry, argument) == 0;
    pthread_attr_setstacksize(&attributes, THREAD_BIG_STACK_SIZE);
    bool started = pthread_create(thread, &attributes, entry, argument) == 0;
    pthread_attr_destroy(&attributes);
    return started;
}
