// Runs LLVM's Microsoft demangler so that no text can stop the process.
//
// The demangler protects itself against nothing: it recurses once per level
// of nesting (a long enough text overflows any stack), it renders template
// names while it parses (so a short text can make it render megabytes, or
// spend seconds on quadratically many bytes), and its output buffer calls
// abort() when realloc fails. Three measures make every call end with a
// result or std::bad_alloc:
//
// - Memory. The demangler's calls of malloc, realloc, free and the two
//   operator new come here (see below). While a guarded call runs on a
//   thread, these charge every byte to the call's budget and throw
//   std::bad_alloc when it is spent or the allocator fails, so no null ever
//   reaches the output buffer. The exception unwinds through the
//   demangler's frames (built without exceptions, but with unwind tables)
//   without running any cleanup there, so the wrappers track the buffers
//   the demangler holds with malloc and free what is left when a call is
//   aborted. Arena blocks belong to the Demangler and go with it.
// - Stack. The stack a call can need is bounded by the length of the texts
//   its tree was built from (kStackPerByte). A call runs on the calling
//   thread's stack when that bound fits in what is left of it; otherwise on
//   a stack of its own, kept per thread. Texts longer than kMaxTextLength are
//   refused as failed parses: even the separate stack would have to exceed
//   the memory the module allows itself.
// - No Python API is called in this file, and no C++ exception crosses a
//   switch of stacks, so the fuzz harness links this file as it is.
#include "guard.h"

#include <llvm/Demangle/Utility.h>

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <type_traits>
#include <new>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RAVEL_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define RAVEL_ASAN 1
#endif
#ifdef RAVEL_ASAN
#include <sanitizer/common_interface_defs.h>
#endif

namespace ms = llvm::ms_demangle;

namespace ravel {
namespace {

// ---------------------------------------------------------------------------
// Limits. Figures measured with LLVM 19.1's libLLVMDemangle.a on x86-64
// (fuzz/stack_probe.cpp for the library, fuzz/module_stack.py for each built
// module, and the adversarial tests).

// Stack bytes one byte of text can cost, parsing or rendering. Worst measured:
// 125 parsing (nested class templates "V?$A@": 625 bytes of stack per 5-byte
// level; the library's code, the same in every build), 126 under
// AddressSanitizer; pointers "PA" 48, function pointers "P6AX" 64, arrays
// "Y00" 64. Rendering at most 33, 35 in the debug build (which has its own
// unoptimised copies of the demangler's inline functions), 37 under
// AddressSanitizer. Rounded up for safety; the fuzz harness runs every call
// on a stack of just the size this gives.
constexpr size_t kStackPerByte = 160;

// Stack a call needs whatever its text: the guard's and the demangler's outer
// frames (under 8 KiB measured, -O0 and AddressSanitizer included) and room
// for a signal handler.
constexpr size_t kStackBase = 64 * 1024;

// Longest text parse accepts. Real decorated names stay below 4096 bytes
// (MSVC replaces longer ones with a hashed "??@" name); the bound keeps the
// separate stack of the worst case (kCarriedTexts + 1 texts this long, see
// below) under 60 MiB.
constexpr size_t kMaxTextLength = 32 * 1024;

// A tree can reach nodes of earlier parses on its Demangler through the
// table of function-parameter back-references, which holds at most this
// many types, each built by one text (llvm::ms_demangle::BackrefContext::Max).
constexpr size_t kCarriedTexts = 10;

// Heap one call may allocate, counted cumulatively (freed bytes are not given
// back), so that the work of renderings that grow quadratically (nested
// template names, rendered while parsing) or exponentially (back-references)
// is bounded too. The slowest measured way to spend it is rendering deep
// pointer chains through parameter back-references: 13 to 18 ns per byte
// charged (idle or loaded machine), up to 40 ms for the whole budget. The
// names of the corpus charge at most 37 KB.
#ifndef RAVEL_HEAP_BUDGET // test builds may set a smaller one
constexpr size_t kHeapBudget = 2u << 20;
#else
constexpr size_t kHeapBudget = RAVEL_HEAP_BUDGET;
#endif

// Size of the separate stack: the most a call can need.
constexpr size_t kMaxUnits = kMaxTextLength * (kCarriedTexts + 1);
constexpr size_t kAltStackSize = kStackBase + kStackPerByte * kMaxUnits;

// After a call that used more than this of the separate stack, its pages are
// given back to the system.
constexpr size_t kAltStackKeep = 1u << 20;

// ---------------------------------------------------------------------------
// Depth across calls. A node's depth is bounded by the bytes of text it was
// built from; these process-wide maxima bound every tree that exists.

// Longest text the demangler has been run on.
std::atomic<size_t> g_longest_text{0};
// Most bytes of text that any one tree can have been built from.
std::atomic<size_t> g_deepest_units{0};

void raise_to(std::atomic<size_t> &value, size_t v) {
    size_t old = value.load(std::memory_order_relaxed);
    while (old < v && !value.compare_exchange_weak(old, v, std::memory_order_relaxed)) {
    }
}

// The demangler's back-reference tables are private; an explicit
// instantiation may name a private member, which gives us a pointer to it.
template <ms::BackrefContext ms::Demangler::*Member>
struct BackrefsAccess {
    friend ms::BackrefContext ms::Demangler::*backrefs_member() { return Member; }
};
template struct BackrefsAccess<&ms::Demangler::Backrefs>;
ms::BackrefContext ms::Demangler::*backrefs_member();

// ---------------------------------------------------------------------------
// State of the guarded call running on this thread.

struct CallState {
    size_t charged = 0;
    // The arena makes a block with `new AllocatorNode` and then
    // `new uint8_t[n]`; when the second fails, the first is freed here.
    void *pending_node = nullptr;
    // Blocks the demangler holds with malloc/realloc: its output buffers,
    // one or two at a time.
    static constexpr size_t kMaxLive = 16;
    void *live[kMaxLive];
    size_t live_count = 0;

    bool charge(size_t n) {
        if (n > kHeapBudget - charged)
            return false;
        charged += n;
        return true;
    }
    bool track(void *p) {
        if (live_count == kMaxLive)
            return false;
        live[live_count++] = p;
        return true;
    }
    bool untrack(void *p) {
        for (size_t i = live_count; i-- > 0;) {
            if (live[i] == p) {
                live[i] = live[--live_count];
                return true;
            }
        }
        return false;
    }
};

// What this thread knows: the guarded call running on it, and its stack.
// One thread-local object, so that a call looks it up once.
struct ThreadState {
    CallState *call = nullptr;
    bool stack_known = false;
    uintptr_t stack_low = 0; // lowest usable address (0: unknown)
    uintptr_t stack_high = 0;
};
thread_local ThreadState tl_state;

// This thread's state, looked up once per call: the empty asm keeps the
// compiler from looking the thread-local up again at every use.
inline ThreadState &thread_state() {
    ThreadState *ts = &tl_state;
    asm("" : "+r"(ts));
    return *ts;
}

} // namespace
} // namespace ravel

// ---------------------------------------------------------------------------
// The demangler's allocation functions. The module links a copy of LLVM's
// Demangle library whose calls of malloc, realloc, free and the two plain
// operator new are renamed to these (src/guard.syms). Outside a guarded call
// they pass straight through.

extern "C" {

void *ravel_demangler_malloc(size_t n) {
    ravel::CallState *call = ravel::tl_state.call;
    if (call == nullptr)
        return std::malloc(n);
    if (!call->charge(n))
        throw std::bad_alloc();
    void *p = std::malloc(n);
    if (p == nullptr)
        throw std::bad_alloc();
    if (!call->track(p)) {
        std::free(p);
        throw std::bad_alloc();
    }
    return p;
}

void *ravel_demangler_realloc(void *old, size_t n) {
    ravel::CallState *call = ravel::tl_state.call;
    if (call == nullptr)
        return std::realloc(old, n);
    if (old == nullptr)
        return ravel_demangler_malloc(n);
    // On failure `old` stays valid and tracked: the abort frees it.
    if (!call->charge(n))
        throw std::bad_alloc();
    void *p = std::realloc(old, n);
    if (p == nullptr)
        throw std::bad_alloc();
    if (call->untrack(old))
        call->track(p);
    return p;
}

void ravel_demangler_free(void *p) {
    ravel::CallState *call = ravel::tl_state.call;
    if (call != nullptr && p != nullptr)
        call->untrack(p);
    std::free(p);
}

void *ravel_demangler_new(size_t n) {
    ravel::CallState *call = ravel::tl_state.call;
    if (call == nullptr)
        return ::operator new(n);
    if (!call->charge(n))
        throw std::bad_alloc();
    void *p = ::operator new(n, std::nothrow);
    if (p == nullptr)
        throw std::bad_alloc();
    // The demangler's only plain `new` is the arena's block header (four
    // words), always followed by `new uint8_t[]` for the block itself.
    call->pending_node = n == 4 * sizeof(void *) ? p : nullptr;
    return p;
}

void *ravel_demangler_new_array(size_t n) {
    ravel::CallState *call = ravel::tl_state.call;
    if (call == nullptr)
        return ::operator new[](n);
    void *node = call->pending_node;
    call->pending_node = nullptr;
    void *p = call->charge(n) ? ::operator new[](n, std::nothrow) : nullptr;
    if (p == nullptr) {
        ::operator delete(node);
        throw std::bad_alloc();
    }
    return p;
}
} // extern "C"

namespace ravel {
namespace {

// ---------------------------------------------------------------------------
// Stacks.

// Asks for this thread's stack once (the main thread's from its rlimit).
__attribute__((noinline, cold)) void learn_stack(ThreadState &ts) {
    ts.stack_known = true;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        void *addr = nullptr;
        size_t size = 0;
        if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
            ts.stack_low = reinterpret_cast<uintptr_t>(addr);
            ts.stack_high = ts.stack_low + size;
        }
        pthread_attr_destroy(&attr);
    }
}

__attribute__((noinline)) uintptr_t stack_pointer() {
    return reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
}

bool fits_here(ThreadState &ts, size_t need) {
    if (!ts.stack_known)
        learn_stack(ts);
    // A frame outside the thread's stack (a coroutine's stack, say) has an
    // unknown amount left: the separate stack is taken then.
    uintptr_t sp = stack_pointer();
    return sp > ts.stack_low && sp <= ts.stack_high && sp - ts.stack_low > need;
}

// The separate stack of this thread: reserved on first use, never committed
// beyond the pages a call touches, released when the thread ends.
struct AltStack {
    char *base = nullptr; // lowest address, a guard page
    size_t size = 0;      // bytes from base, guard page included
    ~AltStack() {
        if (base != nullptr)
            munmap(base, size);
    }
    // Top of the stack, or null when it cannot be had.
    char *top() {
        if (base == nullptr) {
            size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
            size_t bytes = (kAltStackSize + page - 1) / page * page + page;
            void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
            if (p == MAP_FAILED)
                return nullptr;
            if (mprotect(p, page, PROT_NONE) != 0) {
                munmap(p, bytes);
                return nullptr;
            }
            base = static_cast<char *>(p);
            size = bytes;
        }
        return base + size;
    }
    void trim(size_t used) {
        if (used <= kAltStackKeep)
            return;
        size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        char *top = base + size;
        char *keep = top - kAltStackKeep;
        char *low = top - (used + page - 1) / page * page;
        if (low < base + page)
            low = base + page;
        if (low < keep)
            madvise(low, static_cast<size_t>(keep - low), MADV_DONTNEED);
    }
};
thread_local AltStack tl_alt;

using StackEntry = void (*)(void *);

} // namespace
} // namespace ravel

// Calls fn(arg) with the stack pointer at `top` and returns on the caller's
// stack (src/stack_switch.S).
extern "C" void ravel_call_on_stack(void *top, ravel::StackEntry fn, void *arg);

namespace ravel {
namespace {

// A piece of work for guarded(): runs the demangler and may throw.
template <typename Work>
struct OnStack {
    Work *work;
    std::exception_ptr error;
#ifdef RAVEL_ASAN
    const void *caller_bottom = nullptr;
    size_t caller_size = 0;
#endif

    static void entry(void *self_ptr) {
        auto *self = static_cast<OnStack *>(self_ptr);
#ifdef RAVEL_ASAN
        __sanitizer_finish_switch_fiber(nullptr, &self->caller_bottom, &self->caller_size);
#endif
        try {
            (*self->work)();
        } catch (...) {
            self->error = std::current_exception();
        }
#ifdef RAVEL_ASAN
        __sanitizer_start_switch_fiber(nullptr, self->caller_bottom, self->caller_size);
#endif
    }
};

// Frees what an aborted call still held and ends the call on this thread.
struct CallScope {
    ThreadState &thread;
    CallState state;
    explicit CallScope(ThreadState &ts) : thread(ts) { ts.call = &state; }
    ~CallScope() {
        thread.call = nullptr;
        for (size_t i = 0; i < state.live_count; ++i)
            std::free(state.live[i]);
    }
    // Ends the call keeping the live blocks (they now belong to the caller).
    void release() { state.live_count = 0; }
};

#ifdef RAVEL_GUARD_EXACT_STACK
// Test builds (the fuzz harness): every call runs on the separate stack with
// a guard page put just below the size the bounds above promise, so that a
// text that needs more faults at once instead of passing on a roomy stack.
struct ExactStack {
    char *base = nullptr;
    size_t size = 0;
    explicit ExactStack(size_t need) {
        size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        char *top = tl_alt.top();
        size = (need + page - 1) / page * page;
        if (top == nullptr || size + page > tl_alt.size)
            std::abort();
        base = top - size;
        if (mprotect(base - page, page, PROT_NONE) != 0)
            std::abort();
    }
    ~ExactStack() {
        size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        if (base - page != tl_alt.base)
            mprotect(base - page, page, PROT_READ | PROT_WRITE);
    }
    void trim(size_t) {}
};
#endif

// Runs `work` (inside a CallScope) on this stack if a tree of `units` bytes
// of text fits in what is left of it, and on the separate stack otherwise.
template <typename Work>
void guarded(ThreadState &ts, size_t units, Work &&work) {
    size_t need = kStackBase + kStackPerByte * units;
#ifdef RAVEL_GUARD_EXACT_STACK
    (void)ts;
    ExactStack stack(need);
#else
    if (fits_here(ts, need)) {
        work();
        return;
    }
    AltStack &stack = tl_alt;
    if (stack.top() == nullptr)
        throw std::bad_alloc();
#endif
    OnStack<std::remove_reference_t<Work>> call{&work, nullptr};
#ifdef RAVEL_ASAN
    void *fake_stack = nullptr;
    __sanitizer_start_switch_fiber(&fake_stack, stack.base, stack.size);
#endif
    ravel_call_on_stack(stack.base + stack.size, &decltype(call)::entry, &call);
#ifdef RAVEL_ASAN
    __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#endif
    stack.trim(need);
    if (call.error)
        std::rethrow_exception(call.error);
}

} // namespace

ms::SymbolNode *guarded_parse(ms::Demangler &d, std::string_view text) {
    size_t length = text.size();
    if (length > kMaxTextLength) {
        d.Error = true;
        return nullptr;
    }
    // A fresh table reaches nothing of earlier texts (names are kept as flat
    // strings); otherwise this tree may hang below one built earlier.
    const ms::BackrefContext &tables = d.*backrefs_member();
    size_t units = length;
    if (tables.FunctionParamCount != 0) {
        size_t carried = g_deepest_units.load(std::memory_order_relaxed);
        size_t chain = kCarriedTexts * g_longest_text.load(std::memory_order_relaxed);
        units += carried < chain ? carried : chain;
    }
    // Recorded first: an aborted parse leaves nodes behind as well.
    raise_to(g_longest_text, length);
    raise_to(g_deepest_units, units);

    ThreadState &ts = thread_state();
    ms::SymbolNode *root = nullptr;
    CallScope scope(ts);
    guarded(ts, units, [&] {
        std::string_view rest = text;
        root = d.parse(rest);
    });
    return root;
}

std::string guarded_to_string(const ms::Node &node) {
    llvm::itanium_demangle::OutputBuffer out;
    {
        ThreadState &ts = thread_state();
        CallScope scope(ts);
        guarded(ts, g_deepest_units.load(std::memory_order_relaxed),
                [&] { node.output(out, ms::OF_Default); });
        scope.release();
    }
    struct Free {
        void operator()(char *p) const { std::free(p); }
    };
    std::unique_ptr<char, Free> buffer(out.getBuffer());
    return std::string(out.getBuffer(), out.getCurrentPosition());
}

} // namespace ravel
