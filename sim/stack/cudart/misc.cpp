// Small runtime calls that return structures or take no device work.

#include "sim/stack/cudart/runtime.h"

extern "C" {

cudaChannelFormatDesc cudaCreateChannelDesc(int x, int y, int z, int w, cudaChannelFormatKind f) {
    return cudaChannelFormatDesc{x, y, z, w, f};
}

}  // extern "C"
