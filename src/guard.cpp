#include "guard.h"

namespace ravel {

llvm::ms_demangle::SymbolNode *guarded_parse(llvm::ms_demangle::Demangler &d,
                                             std::string_view text) {
    return d.parse(text);
}

std::string guarded_to_string(const llvm::ms_demangle::Node &node) {
    return node.toString(llvm::ms_demangle::OF_Default);
}

} // namespace ravel
