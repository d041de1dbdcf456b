// Tests that install or retire root support in the shared test machine take this lock, so that
// one never removes what another is checking.
#pragma once

#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>

struct MachineRootLock {
    int fd = -1;
    explicit MachineRootLock(const std::string& share) {
        fd = open((share + "/root-support.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
        if (fd >= 0) flock(fd, LOCK_EX);
    }
    MachineRootLock(const MachineRootLock&) = delete;
    MachineRootLock& operator=(const MachineRootLock&) = delete;
    ~MachineRootLock() {
        if (fd >= 0) close(fd);
    }
};
