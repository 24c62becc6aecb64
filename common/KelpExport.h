// Marks the names the plug-in exports. The library is built with hidden
// visibility; only the factory, the handler's operations, the parser's five
// member functions and the sector bitmap's interface are visible to a host.
// Code compiled into another library (the stand-in host filter shares the
// parser) defines KELP_NO_EXPORT so that its copy stays private to it.
#ifndef KELP_COMMON_KELPEXPORT_H_
#define KELP_COMMON_KELPEXPORT_H_

#ifdef KELP_NO_EXPORT
#define KELP_API
#else
#define KELP_API __attribute__((visibility("default")))
#endif

#endif  // KELP_COMMON_KELPEXPORT_H_
