// Measures how much stack LLVM's Microsoft demangler uses per byte of text,
// parsing (renderings made while parsing included) and rendering, for the
// families of text that nest deepest per byte. The figures behind
// kStackPerByte in src/guard.cpp come from here.
//
// Each call runs on a fresh mapping of its own; the lowest page the call
// touched (mincore) gives its high-water mark.
//
//     fuzz/build.sh [DIR]; DIR/stack_probe [LEVELS]
#include <llvm/Demangle/MicrosoftDemangle.h>
#include <llvm/Demangle/Utility.h>

#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace ms = llvm::ms_demangle;

namespace {

constexpr size_t kStack = size_t(1) << 30;

ucontext_t caller, callee;
ms::Demangler *demangler;
std::string text;
ms::SymbolNode *root;
bool rendering;

void body() {
    if (!rendering) {
        std::string_view rest(text);
        root = demangler->parse(rest);
    } else {
        llvm::itanium_demangle::OutputBuffer out;
        root->output(out, ms::OF_Default);
        std::free(out.getBuffer());
    }
}

// Stack bytes the call used.
size_t measure(bool render) {
    rendering = render;
    char *stack = static_cast<char *>(mmap(nullptr, kStack, PROT_READ | PROT_WRITE,
                                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
    if (stack == MAP_FAILED)
        std::abort();
    getcontext(&callee);
    callee.uc_stack.ss_sp = stack;
    callee.uc_stack.ss_size = kStack;
    callee.uc_link = &caller;
    makecontext(&callee, body, 0);
    swapcontext(&caller, &callee);
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> resident(kStack / page);
    mincore(stack, kStack, resident.data());
    size_t low = 0;
    while (low < resident.size() && !(resident[low] & 1))
        ++low;
    munmap(stack, kStack);
    return kStack - low * page;
}

std::string repeat(const std::string &s, size_t n) {
    std::string r;
    for (size_t i = 0; i < n; ++i)
        r += s;
    return r;
}

} // namespace

int main(int argc, char **argv) {
    size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 4000;
    struct Family {
        const char *name;
        std::string text;
    };
    std::string local = "?f@@YAXXZ";
    for (size_t i = 0; i < n / 4; ++i)
        local = "?x@?1?" + local + "@3HA";
    // Complete names (parsed, then rendered) and prefixes of names that are
    // never closed (the parse goes as deep, over fewer bytes, and fails).
    std::vector<Family> families = {
        {"pointers PEA", "?x@@3" + repeat("PEA", n) + "HEA"},
        {"pointers PA", "?x@@3" + repeat("PA", n) + "HA"},
        {"open PA", "?x@@3" + repeat("PA", n)},
        {"arrays", "?x@@3" + repeat("PAY00", n) + "HA"},
        {"open arrays Y00", "?x@@3" + repeat("Y00", n)},
        {"function pointers", "?x@@3" + repeat("P6A", n) + "X" + repeat("XZ", n) + "A"},
        {"open function pointers", "?x@@3" + repeat("P6A", n)},
        {"function parameters", "?x@@3" + repeat("P6AX", n) + "H" + repeat("@Z", n) + "A"},
        {"templates", "?x@@3" + repeat("V?$A@", n) + "H" + repeat("@@", n) + "A"},
        {"open templates", "?x@@3" + repeat("V?$A@", n)},
        {"open template scopes", "?x@" + repeat("?$A@V", n)},
        {"open template symbols", "?x@@3V?$A@" + repeat("$1??$A@", n)},
        {"open template function pointers", "?x@@3" + repeat("V?$A@P6A", n)},
        {"local scopes", local},
        {"open local scopes", repeat("?x@?1?", n)},
    };
    std::printf("%-34s %8s %14s %14s\n", "family", "bytes", "parse B/byte", "render B/byte");
    for (const Family &f : families) {
        text = f.text;
        demangler = new ms::Demangler();
        size_t parse = measure(false);
        bool ok = root != nullptr && !demangler->Error;
        size_t render = ok ? measure(true) : 0;
        std::printf("%-34s %8zu %14.1f %14.1f\n", f.name, text.size(),
                    double(parse) / double(text.size()), double(render) / double(text.size()));
        delete demangler;
    }
}
