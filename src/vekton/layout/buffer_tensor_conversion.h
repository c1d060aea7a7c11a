#pragma once

// Conversion between batched host tensors and the per-item buffers of one NPU input
// or output. Tensors hold int8 (moved as they are) or float32 (quantised and
// dequantised) elements; batch item i of a tensor starts at element i times the
// per-item count (original item times the three sequence extents).

#include <string>
#include <vector>

#include "tessark/tensor.h"
#include "vekton/layout/memory_format.h"
#include "vekton/layout/reposition_index.h"
#include "vekton/status.h"
#include "vekton/types.h"

namespace norvalis {

// Splits `tensor` along its first dimension into `buffers`, one per batch item, in the
// NPU layout of `info`. The tensor must hold exactly buffers x per-item elements.
// OK, Model_ShapeMismatched, Model_DtypeMismatched, or a status of the reposition.
StatusCode tensorToBuffers(const std::vector<Buffer>& buffers, const tessark::Tensor& tensor, const std::string& name,
                           const ReposInfo& info, MemoryFormat format, const std::vector<int>& seqlen);

// Gathers `buffers` into `tensor`, which already has its final shape, type and
// storage and must be contiguous with room for buffers x per-item elements. A
// four-dimensional tensor is checked against the record in `format`; any other rank
// is written as channel planes. OK, Model_ShapeMismatched, Model_DtypeMismatched,
// InternalError (no buffers), or a status of the reposition.
StatusCode buffersToTensor(tessark::Tensor& tensor, const std::vector<Buffer>& buffers, const std::string& name,
                           const ReposInfo& info, MemoryFormat format, const std::vector<int>& seqlen);

}  // namespace norvalis
