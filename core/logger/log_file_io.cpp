/*
 * Opens, writes and reports on log files through raw descriptors, leaving the cause of a failure
 * in errno.
 */
#include "core/logger/log_file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vexol {

int openLogFile(const std::string& path, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode);
    } while (fd < 0 && errno == EINTR);
    // Descriptors 0 to 2 are moved to 3 or above, so output meant for the standard streams cannot
    // land in a log.
    if (fd < 0 || fd > STDERR_FILENO) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    // close() may change errno, so fcntl's error is kept across it.
    const int error = errno;
    ::close(fd);
    errno = error;
    return moved;
}

bool writeAll(int fd, const char* data, size_t size, size_t* written) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n > 0) {
            // After a short write the loop continues: 4096 of 10000 bytes taken leaves 5904.
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            // A zero return sets no errno, so the caller is given one.
            if (n == 0) errno = EIO;
            if (written != nullptr) *written = done;
            return false;
        }
    }
    if (written != nullptr) *written = done;
    return true;
}

void printLogFileError(const std::string& path, const char* what, int error) {
    std::string line = "[VEXOL-ERROR] ";
    line += what;
    line += ' ';
    line += path;
    line += ": ";
    char text[128];
    // GNU strerror_r: thread-safe, returns the text (maybe not in text).
    line += error == ELOOP ? "is a symbolic link, refused" : ::strerror_r(error, text, sizeof text);
    line += '\n';
    // One write, no stream: safe whatever state std::cerr is in.
    (void)!::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace vexol
