#pragma once

// Runtime description of one NPU bundle of a loaded container: the reposition records
// of its inputs and outputs, the device addresses of its cores' registers and RMEM
// words, and its key-value cache areas. Built once per bundle; read-only afterwards.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kvf/kvf.h"
#include "vekton/description/seq_len.h"
#include "vekton/layout/memory_format.h"
#include "vekton/layout/reposition_index.h"
#include "vekton/status.h"
#include "vekton/types.h"

namespace norvalis {

namespace tessark {
class Tensor;
enum class ScalarType : uint8_t;
}  // namespace tessark

class Platform;

struct CoreRegisters {
  uint64_t statusRegister = ~uint64_t{0};
  uint64_t controlRegister = ~uint64_t{0};
  uint64_t ddrBase = ~uint64_t{0};
};

struct RmemAddress {
  kvf::RmemType type = kvf::RmemType::DramBaseOffset;
  uint64_t address = 0;  // the core's RMEM base + 4 * word index
};

// Register and I/O device addresses of one NPU op on the cores of one placement.
struct CoreTask {
  std::vector<uint64_t> controlRegisters;  // per core of the placement's list
  std::vector<uint64_t> statusRegisters;
  std::vector<std::vector<uint64_t>> inputAddresses;   // [input][core with a designation for it]
  std::vector<std::vector<uint64_t>> outputAddresses;  // [output][core with a designation for it]
};

class NPUOpDesc {
 public:
  // Builds the description over the built-in hardware description. `status` is OK,
  // or the code of the first failure (after its message); such a description is
  // incomplete and must be discarded.
  NPUOpDesc(const kvf::Bundle& bundle, StatusCode& status);
  // The same over a given hardware description.
  NPUOpDesc(const kvf::Bundle& bundle, Platform& platform, StatusCode& status);

  NPUOpDesc(NPUOpDesc&&) noexcept = default;
  NPUOpDesc& operator=(NPUOpDesc&&) noexcept = default;
  NPUOpDesc(const NPUOpDesc&) = delete;
  NPUOpDesc& operator=(const NPUOpDesc&) = delete;

  // Consistency of the bundle's sequence-length table with its inputs, outputs and
  // RMEM ids: OK, or Model_BrokenKVF after one message.
  static StatusCode checkSequenceLengthValid(const kvf::Bundle& bundle);

  // Extents of every input and output and the RMEM values of one run. `inputShapes`
  // holds one shape (at least three extents, batch first when four or more) per
  // bundle input. Status OK, Model_BrokenKVF, Model_ShapeMismatched or
  // Model_CacheOverflow; on failure the result is what was built so far.
  SeqLenInfo acquireSeqLenInfo(const std::vector<std::vector<int64_t>>& inputShapes, bool isCHW,
                               uint32_t cache_size, StatusCode& status) const;
  SeqLenInfo acquireSeqLenInfo(const std::vector<tessark::Tensor>& inputs, bool isCHW, uint32_t cache_size,
                               StatusCode& status) const;
  // The same into `info`, whose lists keep their storage; gives the status.
  StatusCode fillSeqLenInfo(const std::vector<tessark::Tensor>& inputs, bool isCHW, uint32_t cache_size,
                            SeqLenInfo& info) const;

  // Addresses of this op on a placement: `cores` is the placement's core list,
  // `targetCores` the model's target cores, `ownCore` the placement's own core. A
  // core that no core configuration of the bundle names gives Model_BrokenKVF after
  // a message; the record then holds what was built before it.
  CoreTask buildCoreTask(CoreMode mode, const std::vector<CoreId>& cores, const std::vector<CoreId>& targetCores,
                         CoreId ownCore, StatusCode& status) const;

  // One new contiguous tensor of `type` per output shape the model description set:
  // batch x (H * h) x (W * w) x (C * c), or batch x (C * c) x (H * h) x (W * w) with
  // `isCHW`, from each output's original shape and its extents (h, w, c) in `extents`
  // ((1, 1, 1) where none is given), each product taken as its absolute value. `status`
  // is BadAlloc, with no tensor, when a tensor's storage cannot be allocated (after a
  // message); InternalError, with no tensor, for extents or shapes that do not fit the
  // outputs (after a message); otherwise OK.
  std::vector<tessark::Tensor> createOutputTensors(int batch, const std::vector<std::vector<int>>& extents,
                                                   tessark::ScalarType type, bool isCHW, StatusCode& status) const;
  // Without extents; an invalid format gives no tensor and Model_UnexpectedMemoryFormat
  // (after a message).
  std::vector<tessark::Tensor> createOutputTensors(int batch, tessark::ScalarType type, MemoryFormat format,
                                                   StatusCode& status) const;

  // Sizes the user's output arrays of one run, one per bundle output, and makes
  // `tensors[i]` a four-dimensional view (batch first, in `format`) over array i. An
  // array keeps its storage when it already has the wanted shape (four dimensions
  // when `batched`, else three; unbatched arrays hold one item). `extents` holds one
  // (h, w, c) triple per output, or is empty for none. OK,
  // Model_UnexpectedMemoryFormat, Model_ShapeMismatched, InternalError (extents of
  // the wrong form) or BadAlloc.
  StatusCode acquireOutputData(std::vector<NDArray<float>>& arrays, std::vector<tessark::Tensor>& tensors, int batch,
                               bool batched, MemoryFormat format, const std::vector<std::vector<int>>& extents) const;
  StatusCode acquireOutputData(std::vector<NDArray<int8_t>>& arrays, std::vector<tessark::Tensor>& tensors, int batch,
                               bool batched, MemoryFormat format, const std::vector<std::vector<int>>& extents) const;
  // The same over vectors, each resized to batch x the output's element count.
  StatusCode acquireOutputData(std::vector<std::vector<float>>& outputs, std::vector<tessark::Tensor>& tensors,
                               int batch, MemoryFormat format, const std::vector<std::vector<int>>& extents) const;
  StatusCode acquireOutputData(std::vector<std::vector<int8_t>>& outputs, std::vector<tessark::Tensor>& tensors,
                               int batch, MemoryFormat format, const std::vector<std::vector<int>>& extents) const;

  const kvf::Bundle* mBundle = nullptr;  // not owned; the container outlives the description
  std::vector<ReposInfo> mInputReposInfos;
  std::vector<ReposInfo> mOutputReposInfos;
  std::vector<std::vector<int64_t>> mOutputShapes;  // set by the model description
  std::vector<std::string> mInputNames;             // set by the model description
  std::vector<std::string> mOutputNames;            // set by the model description
  std::map<CoreId, CoreRegisters> mCoreRegisters;
  std::map<CoreId, std::vector<RmemAddress>> mRmemAddresses;
  std::vector<kvf::CacheDesignation> mCacheDesignations;
  bool mInputInterleaved = false;
  bool mOutputInterleaved = false;

 private:
  StatusCode build(Platform& platform);
  StatusCode buildCacheDesignations();
};

}  // namespace norvalis
