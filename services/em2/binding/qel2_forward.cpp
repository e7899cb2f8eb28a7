// The wrappers whose parameter lists the plug-in does not fix: each is a
// tail jump through its table entry, so whatever the caller passed (integer
// and floating-point argument registers, the stack beyond them, the
// variadic register count) reaches the master untouched, and the master's
// result comes back to the caller untouched. Generated from the one name
// list (ecatmqel_v2_names.inc, and the legacy names no master of this
// system exports).
//
// A trampoline's first call finds its entry null: it saves every argument
// register, binds through qel2_forward_bind (the same lazy, retried binding
// as the typed wrappers, messages included), restores them and jumps, or
// gives 0x8004 while the name cannot be bound. The entries live here, in
// the list's order, so that the typed wrappers and QELMasterLoadAPI bind
// the same words; an entry is one pointer, stored with release by the
// binding and loaded by the trampoline (on ARM followed by a barrier, as an
// acquire load would be).
//
// Targets: x86-64 (System V) and 32-bit ARM with the hard-float calling
// convention, in ARM state (callers in Thumb state reach it by interworking).
#include <cstdint>

#include "binding/qel2_loader.h"
#include "service_ecatmqel2/qel_legacy_names.h"

#if defined(__x86_64__)
#define QEL2_WORD ".zero 8\n"
#define QEL2_ALIGN ".p2align 3\n"
#define QEL2_TRAMPOLINE(wrapper)                          \
  ".globl " #wrapper "\n"                                 \
  ".type " #wrapper ", @function\n"                       \
  ".p2align 4\n" #wrapper ":\n"                           \
  "  movq qel2_e_" #wrapper "(%rip), %r11\n"              \
  "  testq %r11, %r11\n"                                  \
  "  jz 1f\n"                                             \
  "  jmp *%r11\n"                                         \
  "1:\n"                                                  \
  "  leaq qel2_e_" #wrapper "(%rip), %r11\n"              \
  "  jmp qel2_forward_slow\n"                             \
  ".size " #wrapper ", .-" #wrapper "\n"
// r11: the entry. Saves the six integer argument registers, rax (the
// variadic vector count) and xmm0-7 in a 16-byte aligned frame.
#define QEL2_SLOW                                 \
  ".p2align 4\n"                                  \
  ".type qel2_forward_slow, @function\n"          \
  "qel2_forward_slow:\n"                          \
  "  .cfi_startproc\n"                            \
  "  pushq %rbp\n"                                \
  "  .cfi_def_cfa_offset 16\n"                    \
  "  .cfi_offset %rbp, -16\n"                     \
  "  movq %rsp, %rbp\n"                           \
  "  .cfi_def_cfa_register %rbp\n"                \
  "  subq $192, %rsp\n"                           \
  "  movq %rdi, 0(%rsp)\n"                        \
  "  movq %rsi, 8(%rsp)\n"                        \
  "  movq %rdx, 16(%rsp)\n"                       \
  "  movq %rcx, 24(%rsp)\n"                       \
  "  movq %r8, 32(%rsp)\n"                        \
  "  movq %r9, 40(%rsp)\n"                        \
  "  movq %rax, 48(%rsp)\n"                       \
  "  movaps %xmm0, 64(%rsp)\n"                    \
  "  movaps %xmm1, 80(%rsp)\n"                    \
  "  movaps %xmm2, 96(%rsp)\n"                    \
  "  movaps %xmm3, 112(%rsp)\n"                   \
  "  movaps %xmm4, 128(%rsp)\n"                   \
  "  movaps %xmm5, 144(%rsp)\n"                   \
  "  movaps %xmm6, 160(%rsp)\n"                   \
  "  movaps %xmm7, 176(%rsp)\n"                   \
  "  movq %r11, %rdi\n"                           \
  "  call qel2_forward_bind\n"                    \
  "  movq %rax, %r11\n"                           \
  "  movq 0(%rsp), %rdi\n"                        \
  "  movq 8(%rsp), %rsi\n"                        \
  "  movq 16(%rsp), %rdx\n"                       \
  "  movq 24(%rsp), %rcx\n"                       \
  "  movq 32(%rsp), %r8\n"                        \
  "  movq 40(%rsp), %r9\n"                        \
  "  movq 48(%rsp), %rax\n"                       \
  "  movaps 64(%rsp), %xmm0\n"                    \
  "  movaps 80(%rsp), %xmm1\n"                    \
  "  movaps 96(%rsp), %xmm2\n"                    \
  "  movaps 112(%rsp), %xmm3\n"                   \
  "  movaps 128(%rsp), %xmm4\n"                   \
  "  movaps 144(%rsp), %xmm5\n"                   \
  "  movaps 160(%rsp), %xmm6\n"                   \
  "  movaps 176(%rsp), %xmm7\n"                   \
  "  leave\n"                                     \
  "  .cfi_def_cfa %rsp, 8\n"                      \
  "  testq %r11, %r11\n"                          \
  "  jz 1f\n"                                     \
  "  jmp *%r11\n"                                 \
  "1:\n"                                          \
  "  movl $0x8004, %eax\n"                        \
  "  ret\n"                                       \
  "  .cfi_endproc\n"                              \
  ".size qel2_forward_slow, .-qel2_forward_slow\n"
#define QEL2_TEXT_MODE ""
#define QEL2_RESTORE_MODE ""
#elif defined(__arm__) && defined(__ARM_PCS_VFP)
#define QEL2_WORD ".zero 4\n"
#define QEL2_ALIGN ".p2align 2\n"
// ip is the only register free at a call's entry: the fast path loads the
// entry through it; the slow path takes the entry's address in it.
#define QEL2_TRAMPOLINE(wrapper)                          \
  ".globl " #wrapper "\n"                                 \
  ".type " #wrapper ", %function\n"                       \
  ".p2align 2\n" #wrapper ":\n"                           \
  "  ldr ip, 3f\n"                                        \
  "1:\n"                                                  \
  "  add ip, pc, ip\n"                                    \
  "  ldr ip, [ip]\n"                                      \
  "  cmp ip, #0\n"                                        \
  "  beq 2f\n"                                            \
  "  dmb ish\n"                                           \
  "  bx ip\n"                                             \
  "2:\n"                                                  \
  "  ldr ip, 4f\n"                                        \
  "5:\n"                                                  \
  "  add ip, pc, ip\n"                                    \
  "  b qel2_forward_slow\n"                               \
  "3:\n"                                                  \
  "  .word qel2_e_" #wrapper " - 1b - 8\n"                \
  "4:\n"                                                  \
  "  .word qel2_e_" #wrapper " - 5b - 8\n"                \
  ".size " #wrapper ", .-" #wrapper "\n"
// ip: the entry. Saves r0-r3 (with ip and lr: 24 bytes, the stack stays
// 8-byte aligned) and d0-d7 (s0-s15), so that every argument register and
// the caller's stack are as they came.
#define QEL2_SLOW                               \
  ".p2align 2\n"                                \
  ".type qel2_forward_slow, %function\n"        \
  "qel2_forward_slow:\n"                        \
  "  push {r0, r1, r2, r3, ip, lr}\n"           \
  "  vpush {d0-d7}\n"                           \
  "  mov r0, ip\n"                              \
  "  bl qel2_forward_bind\n"                    \
  "  str r0, [sp, #80]\n"                       \
  "  vpop {d0-d7}\n"                            \
  "  pop {r0, r1, r2, r3, ip, lr}\n"            \
  "  cmp ip, #0\n"                              \
  "  bxne ip\n"                                 \
  "  movw r0, #0x8004\n"                        \
  "  mov r1, #0\n"                              \
  "  bx lr\n"                                   \
  ".size qel2_forward_slow, .-qel2_forward_slow\n"
#define QEL2_TEXT_MODE ".syntax unified\n.arm\n"
#if defined(__thumb__)
#define QEL2_RESTORE_MODE ".thumb\n"
#else
#define QEL2_RESTORE_MODE ".arm\n"
#endif
#else
#error "forwarding wrappers are written for x86-64 and 32-bit ARM hard-float"
#endif

// The tables: one pointer per name in the list's order, each with a label
// the trampolines load.
#define V2_CALL(name, wrapper, ...) QEL2_WORD
#define V2_STUB(name, wrapper) "qel2_e_QEL" #wrapper ":\n" QEL2_WORD
#define QEL2_NONE(...)
#define QEL2_LEGACY_ENTRY(name) "qel2_e_QEL" #name ":\n" QEL2_WORD
__asm__(
    ".pushsection .bss.qel2_forward_entries,\"aw\",%nobits\n" QEL2_ALIGN
    ".globl qel2_v2_entries\n"
    ".hidden qel2_v2_entries\n"
    ".type qel2_v2_entries, %object\n"
    "qel2_v2_entries:\n"
#include "ecatmqel_v2_names.inc"
    ".size qel2_v2_entries, .-qel2_v2_entries\n"
    ".globl qel2_legacy_forward_entries\n"
    ".hidden qel2_legacy_forward_entries\n"
    ".type qel2_legacy_forward_entries, %object\n"
    "qel2_legacy_forward_entries:\n" QEL2_LEGACY_ONLY(QEL2_NONE, QEL2_NONE, QEL2_LEGACY_ENTRY)
    ".size qel2_legacy_forward_entries, .-qel2_legacy_forward_entries\n"
    ".popsection\n");
#undef V2_CALL
#undef V2_STUB
#undef QEL2_LEGACY_ENTRY

// The trampolines, and the one slow path they share.
#define V2_CALL(...)
#define V2_STUB(name, wrapper) QEL2_TRAMPOLINE(QEL##wrapper)
#define QEL2_LEGACY_TRAMPOLINE(name) QEL2_TRAMPOLINE(QEL##name)
__asm__(".pushsection .text.qel2_forward,\"ax\",%progbits\n" QEL2_TEXT_MODE
#include "ecatmqel_v2_names.inc"
        QEL2_LEGACY_ONLY(QEL2_NONE, QEL2_NONE, QEL2_LEGACY_TRAMPOLINE) QEL2_SLOW QEL2_RESTORE_MODE ".popsection\n");
#undef V2_CALL
#undef V2_STUB
#undef QEL2_LEGACY_TRAMPOLINE
#undef QEL2_NONE

namespace {

#define QEL2_NONE(...)
#define QEL2_LEGACY_NAME(name) "Ecat" #name,
const char* const kLegacyForwardNames[] = {QEL2_LEGACY_ONLY(QEL2_NONE, QEL2_NONE, QEL2_LEGACY_NAME)};
#undef QEL2_LEGACY_NAME
#undef QEL2_NONE
constexpr uint32_t kLegacyForwardCount = sizeof(kLegacyForwardNames) / sizeof(kLegacyForwardNames[0]);

}  // namespace

extern "C" {

QEL2_HIDDEN extern std::atomic<void*> qel2_legacy_forward_entries[kLegacyForwardCount];

// A trampoline's slow path: binds the entry it loaded (null: still unbound).
QEL2_HIDDEN void* qel2_forward_bind(std::atomic<void*>* entry) {
  const auto at = reinterpret_cast<uintptr_t>(entry);
  const auto v2 = reinterpret_cast<uintptr_t>(&qel2_v2_entries[0]);
  const auto legacy = reinterpret_cast<uintptr_t>(&qel2_legacy_forward_entries[0]);
  if (at >= v2 && at < v2 + sizeof(qel2_v2_entries)) {
    return qel2::BindVersion2(static_cast<uint32_t>((at - v2) / sizeof(void*)));
  }
  if (at >= legacy && at < legacy + sizeof(qel2_legacy_forward_entries)) {
    const auto id = static_cast<uint32_t>((at - legacy) / sizeof(void*));
    return qel2::BindMasterName(qel2_legacy_forward_entries[id], kLegacyForwardNames[id]);
  }
  return nullptr;
}

}  // extern "C"
