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
//   its tree can have been built from (kStackPerByte), counted per Demangler:
//   its own texts, never the process's. A call runs on the calling thread's
//   stack when that bound fits in what is left of it; otherwise on a stack
//   of its own, kept per thread and sized to the call. Texts longer than
//   kMaxTextLength are refused as failed parses: even the separate stack
//   would have to exceed the memory the module allows itself.
// - No Python API is called in this file, and no C++ exception crosses a
//   switch of stacks, so the fuzz harness links this file as it is.
#include "guard.h"

#include <llvm/Demangle/Utility.h>

#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>
#include <unordered_map>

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

// The most a call can need.
constexpr size_t kMaxUnits = kMaxTextLength * (kCarriedTexts + 1);
constexpr size_t kAltStackSize = kStackBase + kStackPerByte * kMaxUnits;

// Separate stacks come in powers of two from this size up (so that a thread
// whose calls grow maps few of them). One larger than kAltStackKeep is
// unmapped after its call, so that a thread that once went deep keeps no
// large reservation; a kept one has at most that much of it resident.
constexpr size_t kAltStackMin = 128 * 1024;
constexpr size_t kAltStackKeep = 1u << 20;

// The main thread's stack is a mapping that the kernel grows on demand, up
// to the limits in force at the time (RLIMIT_STACK, RLIMIT_AS): a limit
// lowered later makes pages that were reachable unreachable, and a growth
// that fails is a SIGSEGV. What the mapping already covers it keeps whatever
// the limits, so the guard has the kernel extend it this far below the
// frame that asks (or half, or a quarter as far) and runs calls on the main
// stack only there. The kernel applies the limits in force when it extends
// the mapping; it is asked again only when the thread's frames have gone
// deeper than the region and a call comes that a new region would hold.
constexpr size_t kMainCommit = 1u << 20;
constexpr size_t kMainCommitLeast = kMainCommit / 4;
// Frames further than this below the stack's start are taken to be on some
// other stack (a coroutine's, say).
constexpr size_t kMainStackMost = 64u << 20;

// ---------------------------------------------------------------------------
// Depth across calls. A node's depth is bounded by the bytes of text it was
// built from ("units"); a Demangler's tree can hang below trees of its own
// earlier parses (through its table of parameter types), never below
// another Demangler's.
//
// A tree built while the Demangler's table was empty, from a text of at
// most kSmallText bytes, needs no record: such trees are kSmallText units
// deep at most. Every other parse records its Demangler's longest text and
// deepest tree, kept until forget_demangler. Most Demanglers parse one short
// name and never take the lock.
constexpr size_t kSmallText = 256;

struct Depth {
    size_t longest = 0; // longest text parsed
    size_t deepest = 0; // units of the deepest tree
};

// Live records by the bit width of their deepest units: bit k of the mask
// is set while some record has 2^(k-1) to 2^k - 1 units, so the largest
// among the Demanglers alive is read with one load.
constexpr size_t kBuckets = 64;
std::atomic<uint64_t> g_live_buckets{0};

// Records per hash of the Demangler's address, read without the lock so
// that forgetting or parsing on a Demangler without a record takes none.
constexpr size_t kFilterBits = 12;
std::atomic<uint32_t> g_filter[size_t(1) << kFilterBits];
std::atomic<size_t> g_record_count{0};

size_t filter_slot(const ms::Demangler *d) {
    uint64_t v = reinterpret_cast<uintptr_t>(d) >> 4;
    return static_cast<size_t>((v * 0x9E3779B97F4A7C15ull) >> (64 - kFilterBits));
}

size_t bucket_of(size_t units) {
    return units == 0 ? 0 : 64 - static_cast<size_t>(__builtin_clzll(units));
}

struct Records {
    std::mutex mutex;
    std::unordered_map<const ms::Demangler *, Depth> by_demangler;
    size_t in_bucket[kBuckets] = {};

    void add(size_t units) {
        size_t b = bucket_of(units);
        if (in_bucket[b]++ == 0)
            g_live_buckets.fetch_or(uint64_t(1) << b, std::memory_order_relaxed);
    }
    void remove(size_t units) {
        size_t b = bucket_of(units);
        if (--in_bucket[b] == 0)
            g_live_buckets.fetch_and(~(uint64_t(1) << b), std::memory_order_relaxed);
    }
};

// Made on first use and never destroyed: Demanglers can outlive static
// destructors (the interpreter's, at exit).
Records &records() {
    static Records *r = new Records;
    return *r;
}

// Units that any tree alive now can have been built from.
size_t live_units() {
    uint64_t mask = g_live_buckets.load(std::memory_order_relaxed);
    if (mask == 0)
        return kSmallText;
    size_t b = 63 - static_cast<size_t>(__builtin_clzll(mask));
    size_t bound = (size_t(1) << b) - 1;
    bound = bound < kMaxUnits ? bound : kMaxUnits;
    return bound > kSmallText ? bound : kSmallText;
}

// Records a parse of `length` bytes on `d` (before it runs: an aborted parse
// leaves nodes behind as well) and gives the units its tree can reach.
__attribute__((noinline)) size_t record_parse(const ms::Demangler &d, size_t length,
                                              bool carries) {
    Records &r = records();
    std::lock_guard<std::mutex> lock(r.mutex);
    size_t slot = filter_slot(&d);
    Depth *depth = nullptr;
    if (g_filter[slot].load(std::memory_order_relaxed) != 0) {
        auto found = r.by_demangler.find(&d);
        if (found != r.by_demangler.end())
            depth = &found->second;
    }
    size_t units = length;
    if (carries) {
        // The table holds at most kCarriedTexts types, each built by one
        // text of this Demangler (those without a record: short ones).
        size_t longest = depth != nullptr && depth->longest > kSmallText ? depth->longest : kSmallText;
        size_t deepest = depth != nullptr && depth->deepest > kSmallText ? depth->deepest : kSmallText;
        size_t chain = kCarriedTexts * longest;
        units += deepest < chain ? deepest : chain;
    }
    if (depth == nullptr) {
        depth = &r.by_demangler[&d]; // may throw: nothing is changed yet
        g_filter[slot].fetch_add(1, std::memory_order_relaxed);
        g_record_count.fetch_add(1, std::memory_order_relaxed);
        r.add(0);
    }
    if (length > depth->longest)
        depth->longest = length;
    if (units > depth->deepest) {
        r.remove(depth->deepest);
        r.add(units);
        depth->deepest = units;
    }
    return units;
}

} // namespace

// The demangler's back-reference tables are private; an explicit
// instantiation may name a private member, which gives us a pointer to it.
template <ms::BackrefContext ms::Demangler::*Member>
struct BackrefsAccess {
    friend ms::BackrefContext ms::Demangler::*backrefs_member() { return Member; }
};
template struct BackrefsAccess<&ms::Demangler::Backrefs>;
ms::BackrefContext ms::Demangler::*backrefs_member();

void clear_backrefs(ms::Demangler &d) { d.*backrefs_member() = ms::BackrefContext{}; }

namespace {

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
    // The process's main thread, whose stack grows on demand: stack_low is
    // then the lowest address known to be in the stack's mapping, and
    // stack_high where the process's frames began.
    bool main = false;
    uintptr_t stack_low = 0; // lowest usable address (0: unknown)
    uintptr_t stack_high = 0;
    // Frame of the main thread's last attempt to extend the region that
    // gained nothing: none is made again from frames as high.
    uintptr_t commit_failed_at = 0;
};
// Thread-locals of a module loaded with dlopen would be allocated with malloc
// on the first access from each thread (and again after a later dlopen),
// and glibc aborts the process when that fails. The initial-exec model (the
// module is built with it; said here too for the fuzz harness's build) puts
// them in the static TLS block that every thread gets when it is created;
// they must then be trivially destructible too, since registering a
// destructor for a thread-local allocates as well.
#define RAVEL_THREAD_LOCAL thread_local __attribute__((tls_model("initial-exec")))

static_assert(std::is_trivially_destructible<ThreadState>::value,
              "thread-locals must not need a destructor");
RAVEL_THREAD_LOCAL ThreadState tl_state;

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

size_t page_size() {
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return page;
}

__attribute__((noinline)) uintptr_t stack_pointer() {
    return reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
}

#ifdef __GLIBC__
extern "C" void *__libc_stack_end; // the stack pointer at the program's start
#endif

// Has the kernel extend the main thread's stack mapping down to `low`, as a
// fault there would, but with an error instead of a signal when the limits
// forbid it: a system call that writes to `low` (a resource limit, 16 bytes,
// below every live frame) fails with EFAULT then. The CPU time limit, not
// the stack's: valgrind answers for the stack limit itself, and faults.
bool extend_main_stack(uintptr_t low) {
#ifdef SYS_prlimit64
    return syscall(SYS_prlimit64, 0, RLIMIT_CPU, nullptr, reinterpret_cast<rlimit *>(low)) == 0;
#else
    (void)low;
    return false;
#endif
}

// The lowest address from which memory is mapped without a gap up to
// `high`, looked for down to `high - pages` pages (both page-aligned).
uintptr_t mapped_below(uintptr_t high, size_t pages) {
    size_t page = page_size();
    unsigned char residency[kMainCommit / 4096];
    if (pages > sizeof(residency))
        pages = sizeof(residency);
    auto mapped = [&](size_t n) {
        return n == 0 || mincore(reinterpret_cast<void *>(high - n * page), n * page, residency) == 0;
    };
    if (mapped(pages))
        return high - pages * page;
    size_t good = 0, bad = pages;
    while (bad - good > 1) {
        size_t mid = good + (bad - good) / 2;
        (mapped(mid) ? good : bad) = mid;
    }
    return high - good * page;
}

// Makes the main thread's stack mapping reach kMainCommit below this frame,
// or half, or a quarter as far; failing that (under a tight RLIMIT_AS, or
// valgrind, whose stack the kernel does not grow), takes what is mapped
// already. True when the known region grew.
__attribute__((noinline, cold)) bool commit_main_stack(ThreadState &ts) {
    uintptr_t sp = stack_pointer();
    if (sp > ts.stack_high || ts.stack_high - sp > kMainStackMost)
        return false;
    size_t page = page_size();
    if (sp < kMainCommit + page)
        return false;
    for (size_t reach = kMainCommit; reach >= kMainCommitLeast; reach /= 2) {
        uintptr_t low = (sp - reach) & ~(page - 1);
        if (low >= ts.stack_low)
            return false;
        if (extend_main_stack(low)) {
            ts.stack_low = low;
            return true;
        }
    }
    uintptr_t high = sp & ~(page - 1);
    uintptr_t low = mapped_below(high, kMainCommit / page);
    if (low >= ts.stack_low)
        return false;
    ts.stack_low = low;
    return true;
}

// Learns this thread's stack once: the main thread's as above, any other's
// from its thread library (which reads no file for them).
__attribute__((noinline, cold)) void learn_stack(ThreadState &ts) {
    ts.stack_known = true;
#ifdef __GLIBC__
    // The process's first thread, with its frames on the stack the process
    // started on (not a thread that forked, on the stack of its own). Its
    // thread library would read /proc/self/maps for it.
    uintptr_t sp = stack_pointer();
    uintptr_t start = reinterpret_cast<uintptr_t>(__libc_stack_end);
    if (gettid() == getpid() && sp < start && start - sp < kMainStackMost) {
        ts.main = true;
        ts.stack_high = start;
        ts.stack_low = sp; // all above is in use, so mapped
        commit_main_stack(ts);
        return;
    }
#endif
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

bool fits_known(const ThreadState &ts, uintptr_t sp, size_t need) {
    return sp > ts.stack_low && sp <= ts.stack_high && sp - ts.stack_low > need;
}

// The main thread's frames went deeper than the region known: a call that
// a new region would hold makes one.
__attribute__((noinline, cold)) bool fits_after_commit(ThreadState &ts, uintptr_t sp, size_t need) {
    if (!ts.main || need > kMainCommit - kStackBase ||
        (ts.commit_failed_at != 0 && sp >= ts.commit_failed_at))
        return false;
    if (!commit_main_stack(ts)) {
        ts.commit_failed_at = sp;
        return false;
    }
    ts.commit_failed_at = 0;
    return fits_known(ts, sp, need);
}

inline bool fits_here(ThreadState &ts, size_t need) {
    if (__builtin_expect(!ts.stack_known, 0))
        learn_stack(ts);
    // A frame outside the thread's stack (a coroutine's stack, say) has an
    // unknown amount left: the separate stack is taken then.
    uintptr_t sp = stack_pointer();
    return __builtin_expect(fits_known(ts, sp, need), 1) || fits_after_commit(ts, sp, need);
}

// The separate stack of this thread: mapped when a call first needs it,
// never committed beyond the pages a call touches, replaced by a larger one
// when a call needs more, released after a call when large and when the
// thread ends.
void release_at_thread_exit(void *stack);

// Threads whose separate stack is unmapped when they end: a pthread key with
// a destructor (made once), instead of a thread-local destructor.
pthread_key_t g_alt_key;
bool g_alt_key_made = false;
void make_alt_key() { g_alt_key_made = pthread_key_create(&g_alt_key, &release_at_thread_exit) == 0; }

struct AltStack {
    char *base = nullptr; // lowest address, a guard page
    size_t size = 0;      // bytes from base, guard page included
    // Whether the stack is unmapped at this thread's end; if that cannot be
    // arranged, it is unmapped after each call instead.
    bool released_at_exit = false;
    void release() {
        if (base != nullptr)
            munmap(base, size);
        base = nullptr;
        size = 0;
    }
    // Top of a stack with at least `need` bytes above its guard page, or
    // null when none can be had.
    char *top(size_t need) {
        size_t page = page_size();
        if (base != nullptr && size - page >= need)
            return base + size;
        release();
        size_t usable = kAltStackMin;
        while (usable < need)
            usable *= 2;
        size_t bytes = usable + page;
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
        if (!released_at_exit) {
            static pthread_once_t once = PTHREAD_ONCE_INIT;
            pthread_once(&once, &make_alt_key);
            released_at_exit = g_alt_key_made && pthread_setspecific(g_alt_key, this) == 0;
        }
        return base + size;
    }
    void after_call() {
        if (!released_at_exit || size - page_size() > kAltStackKeep)
            release();
    }
};
static_assert(std::is_trivially_destructible<AltStack>::value,
              "thread-locals must not need a destructor");
RAVEL_THREAD_LOCAL AltStack tl_alt;

void release_at_thread_exit(void *stack) { static_cast<AltStack *>(stack)->release(); }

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
        size_t page = page_size();
        size = (need + page - 1) / page * page;
        char *top = tl_alt.top(size + page);
        if (top == nullptr)
            std::abort();
        base = top - size;
        if (mprotect(base - page, page, PROT_NONE) != 0)
            std::abort();
    }
    ~ExactStack() {
        size_t page = page_size();
        if (base - page != tl_alt.base)
            mprotect(base - page, page, PROT_READ | PROT_WRITE);
    }
};
#endif

// Runs `work` on the separate stack, one of at least `need` bytes.
template <typename Work>
__attribute__((noinline)) void on_separate_stack(size_t need, Work &work) {
    OnStack<Work> call{&work, nullptr};
    {
#ifdef RAVEL_GUARD_EXACT_STACK
        ExactStack stack(need);
#else
        AltStack &stack = tl_alt;
        if (stack.top(need) == nullptr)
            throw std::bad_alloc();
#endif
#ifdef RAVEL_ASAN
        void *fake_stack = nullptr;
        __sanitizer_start_switch_fiber(&fake_stack, stack.base, stack.size);
#endif
        ravel_call_on_stack(stack.base + stack.size, &decltype(call)::entry, &call);
#ifdef RAVEL_ASAN
        __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#endif
    }
    tl_alt.after_call();
    if (call.error)
        std::rethrow_exception(call.error);
}

// Runs `work` (inside a CallScope) on this stack if a tree of `units` bytes
// of text fits in what is left of it, and on the separate stack otherwise.
template <typename Work>
void guarded(ThreadState &ts, size_t units, Work &&work) {
    size_t need = kStackBase + kStackPerByte * units;
#ifdef RAVEL_GUARD_EXACT_STACK
    (void)ts;
#else
    if (fits_here(ts, need)) {
        work();
        return;
    }
#endif
    on_separate_stack(need, work);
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
    bool carries = tables.FunctionParamCount != 0;
    size_t units = length;
    if (carries || length > kSmallText)
        units = record_parse(d, length, carries);

    ThreadState &ts = thread_state();
    ms::SymbolNode *root = nullptr;
    CallScope scope(ts);
    guarded(ts, units, [&] {
        std::string_view rest = text;
        root = d.parse(rest);
    });
    return root;
}

Rendering::~Rendering() { std::free(data); }

void guarded_render(const ms::Node &node, Rendering &into) {
    llvm::itanium_demangle::OutputBuffer out;
    {
        ThreadState &ts = thread_state();
        CallScope scope(ts);
        // A node lives only while its Demangler does.
        guarded(ts, live_units(), [&] { node.output(out, ms::OF_Default); });
        scope.release();
    }
    std::free(into.data);
    into.data = out.getBuffer();
    into.size = out.getCurrentPosition();
}

std::string guarded_to_string(const ms::Node &node) {
    Rendering rendering;
    guarded_render(node, rendering);
    return std::string(rendering.view());
}

void forget_demangler(const ms::Demangler &d) {
    if (g_record_count.load(std::memory_order_relaxed) == 0)
        return;
    size_t slot = filter_slot(&d);
    if (g_filter[slot].load(std::memory_order_relaxed) == 0)
        return;
    Records &r = records();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto found = r.by_demangler.find(&d);
    if (found == r.by_demangler.end())
        return;
    r.remove(found->second.deepest);
    r.by_demangler.erase(found);
    g_filter[slot].fetch_sub(1, std::memory_order_relaxed);
    g_record_count.fetch_sub(1, std::memory_order_relaxed);
}

} // namespace ravel
