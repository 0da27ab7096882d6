#pragma once
// Helpers for the launcher and injection tests: running vexol-run and the
// probe program as child processes, and finding the file sets they write.

#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/session_test_util.h"
#include "vexol/vexol.h"
#include "inject/handover.h"

namespace vexol::test {

// A child process with its standard output on a pipe.
class ChildProcess {
public:
    // Runs argv with the given variables set (an empty value unsets one).
    ChildProcess(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env) {
        int out[2];
        if (::pipe(out) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::close(out[0]);
            ::close(out[1]);
            for (const auto& [name, value] : env) {
                if (value.empty()) ::unsetenv(name.c_str());
                else ::setenv(name.c_str(), value.c_str(), 1);
            }
#if defined(__SANITIZE_ADDRESS__)
            // A sanitized probe has vexol's (uninstrumented) preload helper
            // ahead of its sanitizer runtime.
            const char* asan = std::getenv("ASAN_OPTIONS");
            const std::string withOrder = std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
            ::setenv("ASAN_OPTIONS", withOrder.c_str(), 1);
#endif
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(126);
        }
        ::close(out[1]);
        out_ = ::fdopen(out[0], "r");
    }
    ~ChildProcess() {
        if (pid_ > 0 && !waited_) {
            ::kill(pid_, SIGKILL);
            wait();
        }
        if (out_ != nullptr) std::fclose(out_);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // The next line of its output, without the newline ("" at the end).
    std::string readLine() {
        std::string line;
        for (int c; out_ != nullptr && (c = std::fgetc(out_)) != EOF && c != '\n';) line += static_cast<char>(c);
        return line;
    }

    // Its exit status as a shell reports it (128 + N for signal N).
    int wait() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0) {
        }
        waited_ = true;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
    }

private:
    pid_t pid_ = -1;
    FILE* out_ = nullptr;
    bool waited_ = false;
};

// Hands `options` over as vexol-run does and returns the injection library's
// InitializeInjection, loaded into this process (null on failure).
inline int (*injectionEntry(const InitOptions& options))() {
    ::setenv(inject::kHandoverVariable, inject::encodeOptions(options).c_str(), 1);
    void* library = ::dlopen(VEXOL_INJECT_PATH, RTLD_NOW);
    if (library == nullptr) return nullptr;
    return reinterpret_cast<int (*)()>(::dlsym(library, "InitializeInjection"));
}

// The file-set prefixes (path without ".device.log") of every device channel
// file in dir.
inline std::set<std::string> fileSets(const std::filesystem::path& dir) {
    std::set<std::string> sets;
    const std::string suffix = ".device.log";
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string path = entry.path().string();
        if (path.size() > suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0)
            sets.insert(path.substr(0, path.size() - suffix.size()));
    }
    return sets;
}

// Every channel of a file set starts with init and ends with shutdown, all
// of one session.
inline ::testing::AssertionResult completeFileSet(const std::string& prefix) {
    ChannelFiles files(prefix);
    std::string session;
    for (const auto& path : {files.device, files.scope, files.system}) {
        const auto lines = readLines(path);
        if (lines.size() < 2) return ::testing::AssertionFailure() << path << " has " << lines.size() << " lines";
        if (str(lines.front(), "type") != "init") return ::testing::AssertionFailure() << path << " starts with " << lines.front();
        if (str(lines.back(), "type") != "shutdown") return ::testing::AssertionFailure() << path << " ends with " << lines.back();
        if (session.empty()) session = str(lines.front(), "session_id");
        for (const auto& line : lines)
            if (str(line, "session_id") != session)
                return ::testing::AssertionFailure() << path << " mixes sessions: " << line;
    }
    return ::testing::AssertionSuccess();
}

// The user_scope of every kernel_event in a device channel file.
inline std::multiset<std::string> kernelScopes(const std::string& deviceLog) {
    std::multiset<std::string> scopes;
    for (const auto& line : ofType(readLines(deviceLog), "kernel_event")) scopes.insert(str(line, "user_scope"));
    return scopes;
}

}  // namespace vexol::test
