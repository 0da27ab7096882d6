/* The driver library's table of versioned entry points (generated from the
 * toolkit into generated/driver_exports.c), shared by its C and C++ parts. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VexolDriverEntry {
    const char* name;      /* the name cuGetProcAddress is asked for */
    unsigned version;      /* the CUDA version the ABI appeared in */
    int perThreadStream;   /* the _ptsz / _ptds flavour */
    void* fn;              /* the exported function */
    void* standIn;         /* fn when the simulation does not model it */
} VexolDriverEntry;

extern const VexolDriverEntry vexolDriverEntries[];
extern const unsigned vexolDriverEntryCount;

#ifdef __cplusplus
}
#endif
