// The UUCP lock-file convention for serial devices: /run/lock/LCK..ttyUSB0 holds the pid of the
// process that has the device, as ten ASCII characters and a newline. Other serial programs
// (minicom, picocom, another copy of this one) look there before opening the device. TIOCEXCL
// alone does not stop a process running as root; the lock file does.
//
// Within this process a device is also recorded as held, so a second open here fails even where
// no lock directory is writable.
#pragma once

#include "ports/SerialPort.h"

#include <cerrno>

#include <string>
#include <string_view>
#include <vector>

namespace ports {

// The error a lock file left by a process that no longer runs gives when this user may not
// remove it (another user's file in the sticky lock folder): it names the process and the
// command that removes the file.
inline constexpr int kStaleLockErrno = ESTALE;

// The directories to try, in order: /run/lock, or /var/lock where /run/lock is missing.
std::vector<std::string> DefaultLockDirs();

// "LCK..<name>" for the device at `device` (already resolved to its real path).
std::string LockFileName(const std::string& device);

class DeviceLock {
public:
    DeviceLock() = default;
    ~DeviceLock() { release(); }
    DeviceLock(const DeviceLock&) = delete;
    DeviceLock& operator=(const DeviceLock&) = delete;

    // Takes the lock for `device` (a resolved path) in the first of `dirs` that can hold a lock
    // file; a lock left by a process that no longer exists is taken over. Fails with EBUSY,
    // naming the holder, while a live process holds it; with kStaleLockErrno when a stale lock
    // cannot be removed by this user. Where no directory is writable it
    // succeeds without a file (path() is then empty), unless a lock file there shows a live
    // holder.
    PortError acquire(const std::string& device,
                      const std::vector<std::string>& dirs = DefaultLockDirs());

    // Removes the lock file (if it is still ours) and forgets the device. Harmless when nothing
    // is held.
    void release();

    // The lock file held, or "" when none.
    const std::string& path() const { return m_path; }

private:
    std::string m_device; // the held device's lock name; "" when nothing is held
    std::string m_path;
};

} // namespace ports
