// libFuzzer harness over the path the module takes: guarded_parse of each
// line of the input on one Demangler (so that later lines can reach the
// trees of earlier ones through back-references, and run after an earlier
// line ran out of memory), a walk of every node of every result that reads
// every member by the node's dynamic type, and guarded_to_string of every
// node, and forget_demangler at the end. Built with AddressSanitizer and UndefinedBehaviorSanitizer, and with
// RAVEL_GUARD_EXACT_STACK, so that every guarded call runs on a stack of just
// the size the guard's bounds promise: a text that needs more crashes here.
#include "../src/guard.h"

#include <llvm/Demangle/MicrosoftDemangle.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace ms = llvm::ms_demangle;

// The demangler is a prebuilt library without coverage instrumentation, so
// the harness gives libFuzzer features of its own: which kinds of node hang
// below which, how deep the trees go, how each line ended.
__attribute__((section("__libfuzzer_extra_counters"))) uint8_t extra_counters[64 * 64 + 64 + 64];

namespace {

void feature(size_t i) {
    uint8_t &c = extra_counters[i % sizeof(extra_counters)];
    if (c != 255)
        ++c;
}

size_t log2_bucket(size_t v) {
    size_t b = 0;
    while (v > 1) {
        v >>= 1;
        ++b;
    }
    return b;
}

// Lines parsed per input, and rendered bytes per input beyond which no more
// nodes are rendered (rendering every node of a deep chain is quadratic).
constexpr size_t kMaxLines = 12;
constexpr size_t kMaxRenderedBytes = 8u << 20;

struct Walk {
    struct Item {
        const ms::Node *node;
        size_t depth;
    };
    std::vector<Item> todo;
    std::unordered_set<const ms::Node *> seen;
    uint64_t sink = 0;
    size_t rendered = 0;
    const ms::Node *parent = nullptr;
    size_t depth = 0;

    void value(uint64_t v) { sink = sink * 1000003u + v; }
    void text(std::string_view s) {
        for (char c : s)
            value(static_cast<unsigned char>(c));
    }
    void node(const ms::Node *n) {
        if (n == nullptr)
            return;
        if (parent != nullptr)
            feature(static_cast<size_t>(parent->kind()) * 64 + static_cast<size_t>(n->kind()));
        if (seen.insert(n).second)
            todo.push_back({n, depth + 1});
    }
    void array(const ms::NodeArrayNode *a) {
        if (a == nullptr)
            return;
        value(a->Count);
        for (size_t i = 0; i < a->Count; ++i)
            node(a->Nodes[i]);
    }

    void identifier(const ms::IdentifierNode *n) {
        array(n->TemplateParams);
        if (auto *v = dynamic_cast<const ms::VcallThunkIdentifierNode *>(n)) {
            value(v->OffsetInVTable);
        } else if (auto *v = dynamic_cast<const ms::DynamicStructorIdentifierNode *>(n)) {
            node(v->Variable);
            node(v->Name);
            value(v->IsDestructor);
        } else if (auto *v = dynamic_cast<const ms::NamedIdentifierNode *>(n)) {
            text(v->Name);
        } else if (auto *v = dynamic_cast<const ms::IntrinsicFunctionIdentifierNode *>(n)) {
            value(static_cast<uint64_t>(v->Operator));
        } else if (auto *v = dynamic_cast<const ms::LiteralOperatorIdentifierNode *>(n)) {
            text(v->Name);
        } else if (auto *v = dynamic_cast<const ms::LocalStaticGuardIdentifierNode *>(n)) {
            value(v->IsThread);
            value(v->ScopeIndex);
        } else if (auto *v = dynamic_cast<const ms::ConversionOperatorIdentifierNode *>(n)) {
            node(v->TargetType);
        } else if (auto *v = dynamic_cast<const ms::StructorIdentifierNode *>(n)) {
            node(v->Class);
            value(v->IsDestructor);
        } else if (auto *v = dynamic_cast<const ms::RttiBaseClassDescriptorNode *>(n)) {
            value(v->NVOffset);
            value(static_cast<uint32_t>(v->VBPtrOffset));
            value(v->VBTableOffset);
            value(v->Flags);
        } else {
            __builtin_trap(); // an identifier class the walk does not know
        }
    }

    void type(const ms::TypeNode *n) {
        value(n->Quals);
        if (auto *v = dynamic_cast<const ms::PrimitiveTypeNode *>(n)) {
            value(static_cast<uint64_t>(v->PrimKind));
        } else if (auto *v = dynamic_cast<const ms::FunctionSignatureNode *>(n)) {
            value(static_cast<uint64_t>(v->Affinity));
            value(static_cast<uint64_t>(v->CallConvention));
            value(v->FunctionClass);
            value(static_cast<uint64_t>(v->RefQualifier));
            node(v->ReturnType);
            value(v->IsVariadic);
            array(v->Params);
            value(v->IsNoexcept);
            if (auto *t = dynamic_cast<const ms::ThunkSignatureNode *>(v)) {
                value(t->ThisAdjust.StaticOffset);
                value(static_cast<uint32_t>(t->ThisAdjust.VBPtrOffset));
                value(static_cast<uint32_t>(t->ThisAdjust.VBOffsetOffset));
                value(static_cast<uint32_t>(t->ThisAdjust.VtordispOffset));
            }
        } else if (auto *v = dynamic_cast<const ms::PointerTypeNode *>(n)) {
            value(static_cast<uint64_t>(v->Affinity));
            node(v->ClassParent);
            node(v->Pointee);
        } else if (auto *v = dynamic_cast<const ms::TagTypeNode *>(n)) {
            node(v->QualifiedName);
            value(static_cast<uint64_t>(v->Tag));
        } else if (auto *v = dynamic_cast<const ms::ArrayTypeNode *>(n)) {
            array(v->Dimensions);
            node(v->ElementType);
        } else if (auto *v = dynamic_cast<const ms::CustomTypeNode *>(n)) {
            node(v->Identifier);
        } else if (dynamic_cast<const ms::IntrinsicNode *>(n) == nullptr) {
            __builtin_trap();
        }
    }

    void symbol(const ms::SymbolNode *n) {
        node(n->Name);
        if (auto *v = dynamic_cast<const ms::SpecialTableSymbolNode *>(n)) {
            node(v->TargetName);
            value(v->Quals);
        } else if (auto *v = dynamic_cast<const ms::LocalStaticGuardVariableNode *>(n)) {
            value(v->IsVisible);
        } else if (auto *v = dynamic_cast<const ms::EncodedStringLiteralNode *>(n)) {
            text(v->DecodedString);
            value(v->IsTruncated);
            value(static_cast<uint64_t>(v->Char));
        } else if (auto *v = dynamic_cast<const ms::VariableSymbolNode *>(n)) {
            value(static_cast<uint64_t>(v->SC));
            node(v->Type);
        } else if (auto *v = dynamic_cast<const ms::FunctionSymbolNode *>(n)) {
            node(v->Signature);
        }
    }

    void visit(const ms::Node *n) {
        value(static_cast<uint64_t>(n->kind()));
        if (auto *v = dynamic_cast<const ms::IdentifierNode *>(n)) {
            identifier(v);
        } else if (auto *v = dynamic_cast<const ms::TypeNode *>(n)) {
            type(v);
        } else if (auto *v = dynamic_cast<const ms::SymbolNode *>(n)) {
            symbol(v);
        } else if (auto *v = dynamic_cast<const ms::NodeArrayNode *>(n)) {
            array(v);
        } else if (auto *v = dynamic_cast<const ms::QualifiedNameNode *>(n)) {
            array(v->Components);
        } else if (auto *v = dynamic_cast<const ms::TemplateParameterReferenceNode *>(n)) {
            node(v->Symbol);
            value(static_cast<uint32_t>(v->ThunkOffsetCount));
            for (int i = 0; i < v->ThunkOffsetCount && i < 3; ++i)
                value(static_cast<uint64_t>(v->ThunkOffsets[static_cast<size_t>(i)]));
            value(static_cast<uint64_t>(v->Affinity));
            value(v->IsMemberPointer);
        } else if (auto *v = dynamic_cast<const ms::IntegerLiteralNode *>(n)) {
            value(v->Value);
            value(v->IsNegative);
        } else {
            __builtin_trap();
        }
        if (rendered < kMaxRenderedBytes) {
            try {
                std::string s = ravel::guarded_to_string(*n);
                rendered += s.size() + 1;
                text(s);
            } catch (const std::bad_alloc &) {
                rendered = kMaxRenderedBytes;
            }
        }
    }

    void run(const ms::Node *root) {
        parent = nullptr;
        depth = 0;
        node(root);
        size_t deepest = 0;
        while (!todo.empty()) {
            Item item = todo.back();
            todo.pop_back();
            parent = item.node;
            depth = item.depth;
            deepest = depth > deepest ? depth : deepest;
            visit(item.node);
        }
        feature(64 * 64 + log2_bucket(deepest));
        feature(64 * 64 + 32 + log2_bucket(rendered));
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view input(reinterpret_cast<const char *>(data), size);
    ms::Demangler demangler;
    Walk walk;
    for (size_t line = 0; line < kMaxLines && !input.empty(); ++line) {
        size_t end = input.find('\n');
        std::string_view text = input.substr(0, end);
        input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
        // As the module: a Demangler that has failed is not run again.
        if (demangler.Error)
            break;
        ms::SymbolNode *root = nullptr;
        try {
            root = ravel::guarded_parse(demangler, text);
        } catch (const std::bad_alloc &) {
            feature(64 * 64 + 64 + line * 4 + 3);
            continue; // the Demangler stays usable
        }
        bool ok = root != nullptr && !demangler.Error;
        feature(64 * 64 + 64 + line * 4 + (ok ? 1 : 2));
        if (ok)
            walk.run(root);
    }
    // As the module does when a Demangler goes: its depth record with it.
    ravel::forget_demangler(demangler);
    volatile uint64_t sink = walk.sink;
    (void)sink;
    return 0;
}
