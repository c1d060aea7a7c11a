/*
 * Format 5 layout for family saveAs and loadAs: flat cache designations, and no total-DRAM,
 * max-batch-data-size or max-cache-batch-size words.
 */
#include "kvf/kvf_v5.h"

namespace norvalis::kvf::kvf_v5 {

const family::Layout kLayout{
    .formatVersion = kFormatVersion,
    .headerHasTotalDram = false,
    .ioHasMaxBatchDataSize = false,
    .seqLenHasMaxCacheBatchSize = false,
    .writeCacheDesignations = &family::writeFlatCacheDesignations,
    .readCacheDesignation = &family::readFlatCacheDesignation,
};

}  // namespace norvalis::kvf::kvf_v5
