/*
 * Walks an ordered list of places until one of them yields a handle, and notes every attempt in
 * words as it goes. findLibrary holds the search policy and reaches the dynamic loader only
 * through a LibraryOpener; SystemOpener is the dlopen version of it. Handles go out in the
 * FoundLibrary and are not closed here.
 */
#include "backends/nvidia/platform/library_search.h"

#include <dlfcn.h>
#include <link.h>

#include <set>

namespace vexol::platform {

namespace {

class SystemOpener final : public LibraryOpener {
public:
    void* openLoaded(const std::string& soname) override {
        // With RTLD_NOLOAD, dlopen answers null for an object that is not loaded. A hit still adds
        // a reference, which keeps the object mapped.
        return dlopen(soname.c_str(), RTLD_NOW | RTLD_NOLOAD);
    }

    // RTLD_LOCAL: the library's symbols do not change how the application's
    // own later lookups resolve; a library that the application loads later
    // by the same soname is served this very copy by the loader.
    void* open(const std::string& nameOrPath, std::string* error) override {
        void* handle = dlopen(nameOrPath.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr && error != nullptr) {
            // dlerror clears its message once read, so it is called once and the result kept.
            const char* text = dlerror();
            *error = text != nullptr ? text : "not found";
        }
        return handle;
    }

    std::string pathOf(void* handle) override {
        link_map* map = nullptr;
        // A null handle or a failed lookup gives an empty path, so a library can be found and
        // still have no path.
        if (handle == nullptr || dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr ||
            map->l_name == nullptr) {
            return {};
        }
        return map->l_name;
    }

    void* symbol(void* handle, const char* name) override { return dlsym(handle, name); }
};

}  // namespace

std::string SearchPlace::describe() const {
    switch (kind) {
        case Kind::Loaded: return "already loaded by the process";
        case Kind::LoaderPath: return "the dynamic loader's search path";
        case Kind::Directory: break;
    }
    return why.empty() ? directory : directory + " (" + why + ")";
}

LibraryOpener& systemOpener() {
    static SystemOpener* const opener = new SystemOpener();  // used until process exit
    return *opener;
}

FoundLibrary findLibrary(const std::string& soname, const std::vector<SearchPlace>& places,
                         LibraryOpener& opener) {
    FoundLibrary found;
    std::set<std::string> directoriesTried;
    for (const SearchPlace& place : places) {
        // A skipped directory leaves no line in either list. Names are compared as text, so
        // "/a/lib" and "/a/lib/" count as two places.
        if (place.kind == SearchPlace::Kind::Directory &&
            (place.directory.empty() || !directoriesTried.insert(place.directory).second)) {
            continue;
        }
        std::string error;
        void* handle = nullptr;
        switch (place.kind) {
            case SearchPlace::Kind::Loaded: handle = opener.openLoaded(soname); break;
            case SearchPlace::Kind::LoaderPath: handle = opener.open(soname, &error); break;
            case SearchPlace::Kind::Directory:
                handle = opener.open(place.directory + "/" + soname, &error);
                break;
        }
        const std::string where = place.describe();
        found.places.push_back(where);
        if (handle == nullptr) {
            // openLoaded reports no error text, so a miss there ends at "not there"; the other
            // kinds add the loader's message in brackets.
            found.tried.push_back(where + ": not there" + (error.empty() ? "" : " (" + error + ")"));
            continue;
        }
        found.handle = handle;
        found.path = opener.pathOf(handle);
        found.tried.push_back(where + ": found " + found.path);
        break;
    }
    return found;
}

}  // namespace vexol::platform
