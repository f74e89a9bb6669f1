// Runs the demangler so that no input can stop the process: the calls below
// end with a result or throw std::bad_alloc. No Python API is used here, so
// the fuzz harness links this file as it is.
#pragma once

#include <llvm/Demangle/MicrosoftDemangle.h>

#include <string>
#include <string_view>

namespace ravel {

// The demangler's parse over the whole of `text`. A text that cannot be
// parsed safely is a failed parse: null with `d.Error` set.
llvm::ms_demangle::SymbolNode *guarded_parse(llvm::ms_demangle::Demangler &d,
                                             std::string_view text);

// Node::toString with the default output flags.
std::string guarded_to_string(const llvm::ms_demangle::Node &node);

} // namespace ravel
