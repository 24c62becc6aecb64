// The mangled names of the handler's ten exported operations, in virtual slot
// order from slot 2 (slots 0 and 1 hold the destructors, which are not
// exported). A host links against exactly these names.
#ifndef KELP_TESTS_SUPPORT_HANDLERSYMBOLS_H_
#define KELP_TESTS_SUPPORT_HANDLERSYMBOLS_H_

#include <stddef.h>

constexpr size_t kFirstOperationSlot = 2;

constexpr const char* kHandlerOperationSymbols[] = {
    "_ZN24DUVBufferHandlerKelpImpl8setJobIDEx",
    "_ZN24DUVBufferHandlerKelpImpl14setDestinationEPKc",
    "_ZN24DUVBufferHandlerKelpImpl15OnBufferPlFsHdrEP12CXFileHeader",
    "_ZN24DUVBufferHandlerKelpImpl14OnBufferPlDataEPvj",
    "_ZN24DUVBufferHandlerKelpImpl14OnBufferPlHoleEPv",
    "_ZN24DUVBufferHandlerKelpImpl18OnBufferPlFsOptHdrEPvj",
    "_ZN24DUVBufferHandlerKelpImpl7OnErrorERK8CNyError",
    "_ZN24DUVBufferHandlerKelpImpl15OnBufferPlFsEofEPvj",
    "_ZN24DUVBufferHandlerKelpImpl26OnBufferPlHoleHyperVExtentEPv",
    "_ZN24DUVBufferHandlerKelpImpl26OnBufferPlDataHyperVExtentEPvj",
};

#endif  // KELP_TESTS_SUPPORT_HANDLERSYMBOLS_H_
