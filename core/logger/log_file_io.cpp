#include "core/logger/log_file_io.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vexol {

bool identityOf(int fd, FileIdentity& out) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) return false;
    out = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    return true;
}

bool stillRefersTo(int fd, const FileIdentity& file) {
    FileIdentity now;
    return identityOf(fd, now) && now.device == file.device && now.inode == file.inode;
}

bool closeIfStill(int fd, const FileIdentity& file) { return stillRefersTo(fd, file) && ::close(fd) == 0; }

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

namespace {

// Past the process's file-size limit (ulimit -f) the kernel raises SIGXFSZ,
// whose default action ends the process, in the writing thread. Our writes
// must never end the program: the signal is blocked on this thread around
// them, and the one our own write raised is taken back before the mask is
// restored, so the write fails with EFBIG, handled like a full disk. The
// program's disposition, and its own writes on any thread, are untouched.
class FileSizeSignalBlocked {
public:
    FileSizeSignalBlocked() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGXFSZ);
        blocked_ = pthread_sigmask(SIG_BLOCK, &set, &previous_) == 0;
        if (!blocked_) return;
        sigset_t pending;
        // One already pending (the program's own, blocked by it) is left.
        wasPending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGXFSZ) == 1;
    }
    ~FileSizeSignalBlocked() {
        if (!blocked_) return;
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    // Our write raised the signal: it is consumed here, never delivered.
    void takeBackRaised() const {
        if (!blocked_ || wasPending_) return;
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGXFSZ);
        const timespec now{0, 0};
        const int savedErrno = errno;
        while (sigtimedwait(&set, nullptr, &now) < 0 && errno == EINTR) {
        }
        errno = savedErrno;
    }
    FileSizeSignalBlocked(const FileSizeSignalBlocked&) = delete;
    FileSizeSignalBlocked& operator=(const FileSizeSignalBlocked&) = delete;

private:
    sigset_t previous_{};
    bool blocked_ = false;
    bool wasPending_ = false;
};

}  // namespace

bool writeAll(int fd, const char* data, size_t size, size_t* written) {
    size_t done = 0;
    const FileSizeSignalBlocked guard;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            if (n == 0) errno = EIO;
            if (errno == EFBIG) guard.takeBackRaised();
            if (written != nullptr) *written = done;
            return false;
        }
    }
    if (written != nullptr) *written = done;
    return true;
}

void printLogProblem(const std::string& message) {
    const std::string line = "[VEXOL-ERROR] " + message + "\n";
    // One write, no stream: safe whatever state std::cerr is in.
    (void)!::write(STDERR_FILENO, line.data(), line.size());
}

void printLogFileError(const std::string& path, const char* what, int error) {
    char text[128];
    // GNU strerror_r: thread-safe, returns the text (maybe not in text).
    printLogProblem(std::string(what) + " " + path + ": " +
                    (error == ELOOP ? "is a symbolic link, refused" : ::strerror_r(error, text, sizeof text)));
}

}  // namespace vexol
