/*
 * Which form of their inner loops the samples are built with.
 *
 * Highway's, where the build has it: the workstation, and a device tree that carries
 * external/highway and names libhwy in the module. An Android 10 tree has no Highway, so there
 * the same loops are built as plain C++, which give the same bytes (the compiler vectorises
 * what it can). IMAGEEFFECT_SAMPLES_SCALAR asks for the plain form where Highway is present,
 * which is how the workstation's tests hold the two forms to the same results.
 */
#ifndef IMAGEEFFECT_SAMPLES_SAMPLEKERNELS_H
#define IMAGEEFFECT_SAMPLES_SAMPLEKERNELS_H

#if !defined(IMAGEEFFECT_SAMPLES_SCALAR) && defined(__has_include)
#if __has_include(<hwy/highway.h>)
#define IMAGEEFFECT_SAMPLES_HIGHWAY 1
#endif
#endif
#ifndef IMAGEEFFECT_SAMPLES_HIGHWAY
#define IMAGEEFFECT_SAMPLES_HIGHWAY 0
#endif

/* A kernel as the module calls it: through Highway's choice of instruction set, or the plain
 * function of the same name in namespace scalar. */
#if IMAGEEFFECT_SAMPLES_HIGHWAY
#define SAMPLE_KERNEL(name) HWY_DYNAMIC_DISPATCH(name)
#else
#define SAMPLE_KERNEL(name) scalar::name
#endif

#endif  // IMAGEEFFECT_SAMPLES_SAMPLEKERNELS_H
