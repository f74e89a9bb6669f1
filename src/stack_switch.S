// ravel_call_on_stack(top, fn, arg): calls fn(arg) with the stack pointer at
// `top` and returns on the caller's stack. The frame pointer keeps the
// caller's frame for unwinders. Used by src/guard.cpp.
#if defined(__x86_64__)
    .text
    .p2align 4
    .globl ravel_call_on_stack
    .hidden ravel_call_on_stack
    .type ravel_call_on_stack, @function
ravel_call_on_stack:
    .cfi_startproc
    pushq %rbp
    .cfi_def_cfa_offset 16
    .cfi_offset %rbp, -16
    movq %rsp, %rbp
    .cfi_def_cfa_register %rbp
    movq %rdi, %rsp
    movq %rdx, %rdi
    callq *%rsi
    movq %rbp, %rsp
    popq %rbp
    .cfi_def_cfa %rsp, 8
    retq
    .cfi_endproc
    .size ravel_call_on_stack, .-ravel_call_on_stack
#elif defined(__aarch64__)
    .text
    .p2align 2
    .globl ravel_call_on_stack
    .hidden ravel_call_on_stack
    .type ravel_call_on_stack, %function
ravel_call_on_stack:
    .cfi_startproc
    stp x29, x30, [sp, #-16]!
    .cfi_def_cfa_offset 16
    .cfi_offset x29, -16
    .cfi_offset x30, -8
    mov x29, sp
    .cfi_def_cfa_register x29
    mov sp, x0
    mov x0, x2
    blr x1
    mov sp, x29
    .cfi_def_cfa sp, 16
    ldp x29, x30, [sp], #16
    .cfi_def_cfa_offset 0
    .cfi_restore x29
    .cfi_restore x30
    ret
    .cfi_endproc
    .size ravel_call_on_stack, .-ravel_call_on_stack
#else
#error "ravel_call_on_stack is written for x86-64 and AArch64 only"
#endif

// No executable stack for the modules that link this file.
#if defined(__linux__) && defined(__ELF__)
    .section .note.GNU-stack,"",%progbits
#endif
