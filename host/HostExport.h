// Visibility of the host stand-in libraries' interface. They are built with
// hidden visibility by default; what a host or the plug-in links against is
// marked HOST_API.
#ifndef KELP_HOST_HOSTEXPORT_H_
#define KELP_HOST_HOSTEXPORT_H_

#define HOST_API __attribute__((visibility("default")))

#endif  // KELP_HOST_HOSTEXPORT_H_
