// The daemon's engine functions for the container operations: detail records and the storage
// view with the Docker provider's view, and the image builds through the Docker provider.
#pragma once

#include "containers/container_jobs.h"

const ContainerJobs& daemon_container_jobs();

// Before the first container request: registers the image builder and the build-progress
// reports, and recovers what an ended daemon left of its builds.
void daemon_container_jobs_start();

// At shutdown: waits up to `timeout_ms` for running build jobs; false when some still run.
bool daemon_container_jobs_wait(uint64_t timeout_ms);
