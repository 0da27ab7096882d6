#pragma once
// Whether a log base path names a directory rather than a file set: its
// last component is empty ("logs/", "/"), "." or "..". Such a base would
// give hidden files (".device.log") that no reader looks for, so the callers
// name the files inside it instead. Header-only: vexol-run uses it too.

#include <string_view>

namespace vexol {

inline bool namesADirectory(std::string_view basePath) {
    const size_t slash = basePath.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? basePath : basePath.substr(slash + 1);
    return last.empty() || last == "." || last == "..";
}

}  // namespace vexol
