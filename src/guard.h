// Runs the demangler so that no input can stop the process: the calls below
// end with a result or throw std::bad_alloc, on any thread and whatever its
// stack (src/guard.cpp says how). No Python API is used here, so the fuzz
// harness links this file as it is.
#pragma once

#include <llvm/Demangle/MicrosoftDemangle.h>

#include <string>
#include <string_view>

namespace ravel {

// The demangler's parse over the whole of `text`. A text longer than the
// guard accepts is a failed parse: null with `d.Error` set, the demangler
// not run. std::bad_alloc when the call's allocation budget is spent or
// memory runs out; `d` stays usable.
llvm::ms_demangle::SymbolNode *guarded_parse(llvm::ms_demangle::Demangler &d,
                                             std::string_view text);

// A rendering in the demangler's own buffer (malloc's), freed with it.
struct Rendering {
    char *data = nullptr;
    size_t size = 0;
    Rendering() = default;
    Rendering(const Rendering &) = delete;
    Rendering &operator=(const Rendering &) = delete;
    ~Rendering();
    std::string_view view() const { return {data, size}; }
};

// Node::output with the default output flags; std::bad_alloc when the
// rendering goes over the call's allocation budget or memory runs out.
void guarded_render(const llvm::ms_demangle::Node &node, Rendering &into);

// Node::toString with the default output flags, as guarded_render.
std::string guarded_to_string(const llvm::ms_demangle::Node &node);

// Empties the Demangler's back-reference tables, as a new one has them.
void clear_backrefs(llvm::ms_demangle::Demangler &d);

// To be called when `d` is about to be destroyed: the guard forgets what it
// recorded of the depth of its trees. Without it a record stays and only
// overstates later bounds (a Demangler made at the same address starts
// with empty tables), but records pile up.
void forget_demangler(const llvm::ms_demangle::Demangler &d);

} // namespace ravel
