#include "core/python_frames.h"

#include <dlfcn.h>

#include <atomic>
#include <cstring>
#include <string>
#include <string_view>

#include "core/diagnostics.h"
#include "core/utf8.h"

#if VEXOL_HAVE_PYTHON_FRAME_LAYOUT
#include "core/python_frame_layout.h"  // generated from CPython 3.12's headers
#endif

namespace vexol {

namespace {

// The interpreter's entry points, found once by their exported names.
struct Interpreter {
    bool usable = false;
    void* (*thisThreadState)() = nullptr;  // PyGILState_GetThisThreadState
    int (*isFinalizing)() = nullptr;       // _Py_IsFinalizing
    int (*addr2line)(void*, int) = nullptr;
    const void* evalLoop = nullptr;  // _PyEval_EvalFrameDefault
    const void* base = nullptr;      // the object that defines them
    std::string unreadable;          // why an interpreter's frames cannot be read
};

std::string versionText(unsigned long hex) {
    return std::to_string(hex >> 24) + "." + std::to_string((hex >> 16) & 0xff) + "." +
           std::to_string((hex >> 8) & 0xff);
}

// No interpreter at all is the common case of a native program and says
// nothing; an interpreter whose frames cannot be read is said once, at the
// first capture (the interpreter may be looked for outside a session, when
// fork() prepares the stack cache).
void sayOnce(const std::string& why) {
    static std::atomic<bool> said{false};
    if (why.empty() || said.load(std::memory_order_relaxed) || said.exchange(true)) return;
    writeDiagnostic("python_frames_unavailable", 1,
                    why + ": call stacks of CUDA calls made from Python end in the interpreter's "
                          "native frames, without Python files and lines");
}

Interpreter resolve() {
    Interpreter in;
    const auto* version = static_cast<const unsigned long*>(dlsym(RTLD_DEFAULT, "Py_Version"));
    if (version == nullptr) return in;
#if VEXOL_HAVE_PYTHON_FRAME_LAYOUT
    const unsigned long running = *version;
    if ((running >> 16) != (python_layout::kHeaderVersionHex >> 16)) {
        in.unreadable = "this process runs Python " + versionText(running) +
                        " and vexol reads the frames of Python " +
                        std::to_string(python_layout::kHeaderVersionHex >> 24) + "." +
                        std::to_string((python_layout::kHeaderVersionHex >> 16) & 0xff);
        return in;
    }
    // A reference-tracing build puts two more pointers in front of every
    // object, which moves every offset taken from a release build's headers.
    if (dlsym(RTLD_DEFAULT, "_Py_ForgetReference") != nullptr) {
        in.unreadable = "this Python is built with reference tracing";
        return in;
    }
    in.thisThreadState = reinterpret_cast<void* (*)()>(dlsym(RTLD_DEFAULT, "PyGILState_GetThisThreadState"));
    in.isFinalizing = reinterpret_cast<int (*)()>(dlsym(RTLD_DEFAULT, "_Py_IsFinalizing"));
    in.addr2line = reinterpret_cast<int (*)(void*, int)>(dlsym(RTLD_DEFAULT, "PyCode_Addr2Line"));
    in.evalLoop = dlsym(RTLD_DEFAULT, "_PyEval_EvalFrameDefault");
    Dl_info info{};
    if (dladdr(version, &info) != 0) in.base = info.dli_fbase;
    in.usable = in.thisThreadState != nullptr && in.isFinalizing != nullptr && in.addr2line != nullptr &&
                in.evalLoop != nullptr;
    if (!in.usable) in.unreadable = "this Python does not export the functions vexol reads its frames with";
#else
    in.unreadable = "this vexol was built without CPython 3.12's headers (Python " + versionText(*version) +
                    " runs here)";
#endif
    return in;
}

const Interpreter& interpreter() {
    static const Interpreter in = resolve();
    return in;
}

template <typename T>
T readAt(const void* base, size_t offset) {
    T value;
    std::memcpy(&value, static_cast<const char*>(base) + offset, sizeof value);
    return value;
}

#if VEXOL_HAVE_PYTHON_FRAME_LAYOUT
namespace L = python_layout;

// A str object's text, read from its own storage: asking the interpreter for
// UTF-8 may create and store the encoded copy, which only a GIL holder may
// do. Code objects' names are compact strings; any other is "?".
std::string unicodeText(const void* str) {
    if (str == nullptr) return "?";
    const auto state = readAt<uint32_t>(str, L::kUnicodeState);
    if ((state & L::kStateCompactMask) == 0) return "?";
    const auto length = readAt<int64_t>(str, L::kUnicodeLength);
    const unsigned kind = (state & L::kStateKindMask) / (L::kStateKindMask & ~(L::kStateKindMask << 1));
    const bool ascii = (state & L::kStateAsciiMask) != 0;
    const char* data = static_cast<const char*>(str) + (ascii ? L::kAsciiDataOffset : L::kCompactDataOffset);
    if (length < 0 || length > 4096) return "?";
    std::string out;
    if (ascii) return std::string(data, static_cast<size_t>(length));
    for (int64_t i = 0; i < length; ++i) {
        uint32_t c = 0;
        if (kind == 1) {
            c = static_cast<unsigned char>(data[i]);
        } else if (kind == 2) {
            c = readAt<uint16_t>(data, static_cast<size_t>(i) * 2);
        } else if (kind == 4) {
            c = readAt<uint32_t>(data, static_cast<size_t>(i) * 4);
        } else {
            return "?";
        }
        appendUtf8(out, c);
    }
    return out;
}
#endif

}  // namespace

bool PythonFramesAvailable() { return interpreter().usable; }

int ReadPythonFrames(PythonFrameRef* out, int max) {
#if VEXOL_HAVE_PYTHON_FRAME_LAYOUT
    const Interpreter& in = interpreter();
    if (!in.usable) {
        sayOnce(in.unreadable);
        return 0;
    }
    if (max <= 0) return 0;
    // While the interpreter shuts down, thread states are being freed.
    if (in.isFinalizing() != 0) return 0;
    // The thread's own state (kept for the thread whether or not it holds the
    // GIL, unlike the interpreter's "current" one, which a thread that lets
    // the GIL go clears, as torch does before every launch).
    const void* tstate = in.thisThreadState();
    if (tstate == nullptr) return 0;
    const void* cframe = readAt<const void*>(tstate, L::kThreadCFrame);
    if (cframe == nullptr) return 0;
    const void* frame = readAt<const void*>(cframe, L::kCFrameCurrentFrame);
    int n = 0;
    while (frame != nullptr && n < max) {
        const char owner = readAt<char>(frame, L::kFrameOwner);
        const void* code = readAt<const void*>(frame, L::kFrameCode);
        if (owner == L::kOwnedByCStack) {
            out[n++] = PythonFrameRef{};
        } else if (code != nullptr) {
            const char* first = static_cast<const char*>(code) + L::kCodeAdaptive;
            const auto* prev = readAt<const char*>(frame, L::kFramePrevInstr);
            static_assert(L::kFirstTraceableSize == sizeof(int32_t));
            const auto traceable = readAt<int32_t>(code, L::kCodeFirstTraceable);
            // A frame that has not started its first instruction yet is left
            // out, as the interpreter's own tracebacks leave it out.
            constexpr auto unit = static_cast<ptrdiff_t>(L::kCodeUnitSize);
            if (prev >= first + static_cast<ptrdiff_t>(traceable) * unit) {
                out[n++] = PythonFrameRef{code, static_cast<int32_t>((prev - first) / unit)};
            }
        }
        frame = readAt<const void*>(frame, L::kFramePrevious);
    }
    return n;
#else
    sayOnce(interpreter().unreadable);
    (void)out;
    (void)max;
    return 0;
#endif
}

std::string PythonFrameText(const PythonFrameRef& frame) {
#if VEXOL_HAVE_PYTHON_FRAME_LAYOUT
    const Interpreter& in = interpreter();
    if (!in.usable || frame.code == nullptr) return "?";
    std::string file = unicodeText(readAt<const void*>(frame.code, L::kCodeFilename));
    const size_t slash = file.rfind('/');
    if (slash != std::string::npos) file.erase(0, slash + 1);
    const std::string name = unicodeText(readAt<const void*>(frame.code, L::kCodeName));
    // The line table is immutable data of the code object, which the running
    // frame keeps alive: reading it needs no GIL (the look-up neither
    // allocates nor touches reference counts).
    const int line = in.addr2line(const_cast<void*>(frame.code),
                                  frame.lasti * static_cast<int>(L::kCodeUnitSize));
    std::string text = file + ":" + std::to_string(line) + " " + name;
    // "|" separates frames in a stack's text.
    for (char& c : text) {
        if (c == '|') c = '/';
    }
    return text;
#else
    (void)frame;
    return "?";
#endif
}

bool InPythonInterpreter(const void* pc) {
    const Interpreter& in = interpreter();
    if (!in.usable) return false;
    Dl_info info{};
    if (dladdr(pc, &info) == 0) return false;
    if (info.dli_fbase == in.base) return true;
    // The python executable that starts a libpython interpreter.
    std::string_view file = info.dli_fname != nullptr ? info.dli_fname : "";
    const size_t slash = file.rfind('/');
    if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
    return file.substr(0, 6) == "python";
}

bool IsPythonEvalFrame(const void* pc) {
    const Interpreter& in = interpreter();
    if (!in.usable) return false;
    Dl_info info{};
    return dladdr(pc, &info) != 0 && info.dli_saddr == in.evalLoop;
}

}  // namespace vexol
