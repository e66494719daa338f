// Per-function builds for the machine's vector width, chosen when the library loads.
#pragma once

// One AVX2+FMA build of a function next to the portable one. Only for loops whose elements are
// independent IEEE operations (add, multiply, divide, square root, fused multiply-add), which give
// the same bits at any width.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define TAVIK_KERNEL_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define TAVIK_KERNEL_CLONES
#endif
