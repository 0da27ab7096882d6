#pragma once
// One reusable object per thread for hot paths that would otherwise build a
// fresh one (and allocate its strings) for every record.
//
// use(fn) hands fn the calling thread's object, as the previous call on this
// thread left it: fn must overwrite whatever it reads. A nested use on the
// same thread, or one after the thread's object was destroyed (exit
// handlers run after the main thread's thread-locals), gets a fresh
// temporary instead, so use() is always safe to call.

#include <utility>

namespace vexol {

template <typename T>
class ThreadScratch {
public:
    template <typename Fn>
    static decltype(auto) use(Fn&& fn) {
        // Each thread-local costs a call into the dynamic linker when this
        // code sits in a shared library: the flags are reached once.
        Flags& flags = t_flags;
        if (flags.gone || flags.busy) {
            T fresh{};
            return std::forward<Fn>(fn)(fresh);
        }
        struct Busy {
            Flags& f;
            explicit Busy(Flags& flags_) : f(flags_) { f.busy = true; }
            ~Busy() { f.busy = false; }
        } busy(flags);
        return std::forward<Fn>(fn)(t_holder.value);
    }

private:
    // Trivial, so still readable after t_holder is gone.
    struct Flags {
        bool gone = false;
        bool busy = false;
    };
    struct Holder {
        T value{};
        ~Holder() { t_flags.gone = true; }
    };
    static inline thread_local Flags t_flags;
    static inline thread_local Holder t_holder;
};

}  // namespace vexol
