// The host's per-file header record, passed by pointer to OnBufferPlFsHdr.
// The plug-in reads two fields at fixed byte offsets: `flags` at 48 and
// `dataType` at 128. All other bytes belong to the host.
#ifndef KELP_HOST_CXFILEHEADER_H_
#define KELP_HOST_CXFILEHEADER_H_

#include <stdint.h>

struct CXFileHeader {
  unsigned char hostReserved0[48];
  uint64_t flags;  // bit 60 set: no stream filter for this item
  unsigned char hostReserved56[72];
  int32_t dataType;
  unsigned char hostReserved132[4];
};

#endif  // KELP_HOST_CXFILEHEADER_H_
