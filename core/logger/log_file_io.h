#pragma once
// File access for the log's files. Every descriptor is close-on-exec (a
// child the program execs inherits none of them), numbered above the
// standard ones (a program started with stdout closed must not find its
// output in our file, nor our lines in its output), and never opened through
// a symbolic link (a link planted at a predictable log name must not make us
// write wherever it points).

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace vexol {

// The file a descriptor was opened on. The program may close any of our
// descriptors (closefrom(3)) and open a file of its own under the same
// number: before we read, write or close through a number we hold for a
// while, it is checked against this.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
};
// False when fd is not open.
bool identityOf(int fd, FileIdentity& out);
bool stillRefersTo(int fd, const FileIdentity& file);
// Closes fd only while it still refers to file: a number the program reused
// is left alone. True when it was ours and closed without error.
bool closeIfStill(int fd, const FileIdentity& file);

// open(2) with O_CLOEXEC | O_NOFOLLOW added, the result moved above 2.
// Returns the descriptor, or -1 with errno set (ELOOP for a symbolic link).
int openLogFile(const std::string& path, int flags, mode_t mode = 0644);

// Writes all of size bytes, resuming after signals and short writes. False
// with errno set on failure; *written says how much reached the file. A
// write past the process's file-size limit fails with EFBIG and never
// raises SIGXFSZ in the process.
bool writeAll(int fd, const char* data, size_t size, size_t* written);

// The one console line a log file's failure prints even with debug output
// off: a log that silently stops is worse than a line on stderr.
void printLogFileError(const std::string& path, const char* what, int error);
// The same line with a message of the caller's.
void printLogProblem(const std::string& message);

}  // namespace vexol
