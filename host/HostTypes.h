// Integer names of the host's Windows-derived interfaces. Every signature whose
// function text names ULONG or ULONGLONG uses these, so the mangled names match
// the host's (ULONG is unsigned int: 'j'; ULONGLONG is unsigned long long: 'y').
#ifndef KELP_HOST_HOSTTYPES_H_
#define KELP_HOST_HOSTTYPES_H_

typedef unsigned int ULONG;
typedef unsigned long long ULONGLONG;

static_assert(sizeof(ULONG) == 4, "ULONG is 32-bit");
static_assert(sizeof(ULONGLONG) == 8, "ULONGLONG is 64-bit");

#endif  // KELP_HOST_HOSTTYPES_H_
