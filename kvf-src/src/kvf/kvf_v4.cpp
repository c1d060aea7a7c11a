/*
 * Describes format 4 to the shared family reader and writer: flat cache designations, no
 * sequence-length section, a max-cache word on inputs, per-bundle sequence-length rebuilding and
 * RMEM ids without scale.
 */
#include "kvf/kvf_v4.h"

namespace norvalis::kvf::kvf_v4 {

const family::Layout kLayout{
    .formatVersion = kFormatVersion,
    .headerHasTotalDram = false,
    .ioHasMaxBatchDataSize = false,
    .seqLenHasMaxCacheBatchSize = false,
    .writeCacheDesignations = &family::writeFlatCacheDesignations,
    .readCacheDesignation = &family::readFlatCacheDesignation,
    .hasSequenceLengthSection = false,
    .inputHasMaxCache = true,
    .finishBundle = &family::rebuildSequenceLengths,
    .rmemIdHasScale = false,
};

}  // namespace norvalis::kvf::kvf_v4
