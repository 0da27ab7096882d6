#pragma once
// Finding a shared library the way the application would get it: a list of
// places tried in order, the first that yields the library wins, and every
// place tried is remembered (for the debug output and for the diagnostic
// written when nothing was found).

#include <string>
#include <vector>

namespace vexol::platform {

struct SearchPlace {
    enum class Kind {
        Loaded,      // the copy the process has already loaded (by soname)
        Directory,   // a file of that name in `directory`
        LoaderPath,  // the dynamic loader's own search (LD_LIBRARY_PATH, its cache, defaults)
    };
    Kind kind = Kind::Loaded;
    std::string directory;  // Directory only
    std::string why;        // what the place is, in words ("beside the loaded runtime")

    // The place in words: "/x/lib (beside the loaded runtime)".
    std::string describe() const;
};

// The dynamic loader, replaceable in tests. Libraries are opened for the
// rest of the process and never closed.
class LibraryOpener {
public:
    virtual ~LibraryOpener() = default;
    // The already-loaded object with this soname, without loading anything.
    virtual void* openLoaded(const std::string& soname) = 0;
    // Loads a library by path, or by bare name through the loader's search.
    // On failure returns null and sets *error.
    virtual void* open(const std::string& nameOrPath, std::string* error) = 0;
    // The path the object was loaded from.
    virtual std::string pathOf(void* handle) = 0;
    // An exported symbol of an opened library (null if it has none of that name).
    virtual void* symbol(void* handle, const char* name) = 0;
};

// dlopen and friends.
LibraryOpener& systemOpener();

struct FoundLibrary {
    void* handle = nullptr;            // null: found nowhere
    std::string path;                  // where the copy in use was loaded from
    std::vector<std::string> tried;    // one line per place tried, in order, with its outcome
    std::vector<std::string> places;   // the places tried, in words
};

// Tries each place in order (a directory named twice is tried once).
FoundLibrary findLibrary(const std::string& soname, const std::vector<SearchPlace>& places,
                         LibraryOpener& opener);

}  // namespace vexol::platform
