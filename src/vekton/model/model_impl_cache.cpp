// Supplementary runs of a launched model and its key-value cache: rearrangement, reset, tail
// moves and filters, and transfers of every cache area to and from host memory or files.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <exception>
#include <future>
#include <memory>
#include <new>

#include "basekit/filesystem.h"
#include "basekit/fs_utils.h"
#include "basekit/log.h"
#include "basekit/tracer.h"
#include "vekton/accelerator/acc_impl.h"
#include "vekton/core/thread_start.h"
#include "vekton/model/model_impl.h"

namespace norvalis {

namespace {

// Most entries a tail filter takes: one bit each of a 32-bit mask.
constexpr int kMaxFilterTail = 32;

// The index of the first cache-rearrangement group of `groups` not in use, or -1.
int freeGroupIndex(const std::vector<SupplementaryRecord>& groups) {
  // Scans in order and returns the first group whose in_use is false, so groups [in use, free,
  // free] give 1. An empty list gives -1, which callers treat as "this op cannot rearrange its
  // cache".
  for (size_t i = 0; i < groups.size(); ++i) {
    if (!groups[i].in_use) return static_cast<int>(i);
  }
  return -1;
}

// Waits without a time-out for a task that has been queued. A task that the accelerator
// dropped unexecuted because the model was disposed meanwhile is Model_NotLaunched.
StatusCode awaitSupplementary(const ModelImpl& model, std::future<bool>& done) {
  // A Model_NotAlive result becomes Model_NotLaunched only once isLaunched() is false, so a
  // dispose that happened during the wait reads as a model that is not launched. Any other status
  // passes through unchanged.
  const StatusCode status = awaitTaskResult(done, StatusCode::Model_NotAlive, StatusCode::Model_NotLaunched);
  return status == StatusCode::Model_NotAlive && !model.isLaunched() ? StatusCode::Model_NotLaunched : status;
}

// x rounded down or up to a multiple of k (k > 0, x >= 0).
int64_t roundDown(int64_t x, int64_t k) { return x / k * k; }
// Integer division does the rounding. For example, roundDown(5, 4) = 4 and roundUp(5, 4) = (5 + 3)
// / 4 * 4 = 8, while an exact multiple stays as it is: roundUp(8, 4) = 8.
int64_t roundUp(int64_t x, int64_t k) { return (x + k - 1) / k * k; }

// The RMEM word of a value computed in 64 bits; its low 32 bits reach the device.
int rmemWord(int64_t v) { return static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

// Yields "<directory>/cache_<layer_hash>.bin" and adds the slash only when it is missing, so "d"
// and "d/" give the same path. An empty directory gives a path that starts at "/".
std::string cacheFilePath(const std::string& directory, const CacheRecord& record) {
  std::string path = directory;
  if (path.empty() || path.back() != '/') path += '/';
  return path + "cache_" + record.layer_hash + ".bin";
}

// Callers pass an errno value they captured right after the failing call, so logging cannot
// overwrite it first.
void logOpenFailure(const std::string& path, int error) {
  SPDLOG_ERROR("Failed to open file \"{}\": {}", path, std::strerror(error));
}

// Writes `size` bytes to `path` through a private temporary file in the same directory that
// replaces `path` only once it is complete, so that a failure leaves any earlier file there
// as it was and a link at `path` is replaced, not written through.
bool replaceFile(const std::string& path, const char* data, uint64_t size) {
  // Splits the path at its last slash so the temporary file sits beside the target. For
  // "out/cache_h.bin" the template is "out/.cache_h.bin.XXXXXX", and rename then stays within one
  // filesystem.
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string temp = dir + "." + name + ".XXXXXX";
  // mkostemp replaces the six X's and creates the file exclusively. O_CLOEXEC keeps the descriptor
  // from passing into programs started by exec.
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // mode 0600, created exclusively
  if (fd < 0) {
    logOpenFailure(path, errno);
    return false;
  }
  uint64_t written = 0;
  while (written < size) {
    // Writes at most 1 GiB per call and loops, because write may move fewer bytes than asked. A 3
    // GiB area therefore takes at least three calls.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(size - written, 1u << 30));
    const ssize_t n = ::write(fd, data + written, want);
    // A write interrupted by a signal before it moves any data is simply retried.
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes or any other error ends the loop early, and the length check below catches the
    // resulting short count.
    if (n <= 0) break;
    written += static_cast<uint64_t>(n);
  }
  // On a short write the partial temporary file is removed, so `path` keeps its earlier contents.
  if (written != size) {
    ::close(fd);
    ::unlink(temp.c_str());
    SPDLOG_ERROR("Failed to write binary fully, {} != {}", written, size);
    return false;
  }
  // close can report a write error that was deferred, so a failed close also discards the
  // temporary file instead of publishing it.
  if (::close(fd) != 0) {
    const int closeError = errno;
    ::unlink(temp.c_str());
    SPDLOG_ERROR("Failed to close file \"{}\": {}", path, std::strerror(closeError));
    return false;
  }
  // rename swaps the complete file in over `path` in one step. If rename fails, the temporary file
  // is removed and the failure is logged against the target path.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int renameError = errno;
    ::unlink(temp.c_str());
    logOpenFailure(path, renameError);
    return false;
  }
  return true;
}

}  // namespace

// Returns the largest max_cache over the bundle's sequence lengths that use the cache. It returns
// 0 for an index out of range, a null bundle, or a bundle with no cache-using length. Callers
// compare sizes against this, so with 0 any positive cache_size counts as overflow.
uint32_t ModelImpl::getMaxCacheSize(int npu_op_idx) const {
  if (npu_op_idx < 0 || static_cast<size_t>(npu_op_idx) >= mNPUOpDescs.size()) return 0;
  const kvf::Bundle* bundle = mNPUOpDescs[static_cast<size_t>(npu_op_idx)].mBundle;
  uint32_t max = 0;
  if (bundle == nullptr) return max;
  for (const kvf::SequenceLength& s : bundle->getSequenceLengths()) {
    if (s.uses_cache) max = std::max(max, s.max_cache);
  }
  return max;
}

// ---------------------------------------------------------------------------------
// Supplementary runs

namespace {

// Checks the run against the loaded groups and queues its task; called under the queue lock.
StatusCode queueSupplementary(ModelImpl& model, NPUTaskQueue& queue, int npu_op_idx, int supplementary_idx,
                              const std::vector<int>& rmem_args, std::future<bool>& done) {
  const auto& sets = model.getSupplementaryRecords();
  const auto op = static_cast<size_t>(static_cast<unsigned>(npu_op_idx));
  const auto idx = static_cast<size_t>(static_cast<unsigned>(supplementary_idx));
  // The || chain short-circuits, so sets[op] is indexed only after npu_op_idx has been shown to be
  // in range.
  if (npu_op_idx < 0 || op >= sets.size() || supplementary_idx < 0 || idx >= sets[op].size()) {
    SPDLOG_ERROR("Failed to run supplementary infer - invalid `npu_op_idx` ({}) or `supplementary_idx` ({})",
                 npu_op_idx, supplementary_idx);
    return StatusCode::Model_InvalidSupplementary;
  }
  const SupplementaryRecord& group = sets[op][idx];
  // The argument count must equal the group's rmem type count. Cache rearrangement always sends
  // eight words, so its groups must declare eight.
  if (rmem_args.size() != group.rmem_types.size()) {
    SPDLOG_ERROR(
        "Failed to run supplementary infer - The size of `rmem_args` ({}) does not match the desired size ({}).",
        rmem_args.size(), group.rmem_types.size());
    return StatusCode::Model_InvalidSupplementary;
  }
  NPUTask task;
  // The future is taken before the task is moved into the queue; the caller waits on it outside
  // the lock.
  done = task.result.get_future();
  task.npu_op_idx = npu_op_idx;
  task.num_steps = 1;
  task.seq_len_info = SeqLenInfo{{}, {}, {}, 127};
  task.core_mode = model.getModelConfig().getCoreMode();
  task.target_cores = model.getTargetCoreIds();
  task.is_supplementary = true;
  task.supplementary_idx = supplementary_idx;
  task.rmem_args.assign(rmem_args.begin(), rmem_args.end());
  // A refused push becomes Model_NotLaunched. The caller then returns before waiting, because that
  // future would never be fulfilled.
  return queue.push(std::move(task)) ? StatusCode::OK : StatusCode::Model_NotLaunched;
}

}  // namespace

// Queues the task while holding the queue lock, then waits after releasing it, so the queue's
// consumer can take the task meanwhile.
StatusCode ModelImpl::runSupplementaryInfer(int npu_op_idx, int supplementary_idx,
                                            const std::vector<int>& rmem_args) {
  std::future<bool> done;
  const StatusCode sc = withTaskQueue([&](NPUTaskQueue& queue) {
    return queueSupplementary(*this, queue, npu_op_idx, supplementary_idx, rmem_args, done);
  });
  if (sc != StatusCode::OK) return sc;
  return awaitSupplementary(*this, done);
}

StatusCode ModelImpl::rearrangeCacheMemory(int npu_op_idx, int tail_start, int tail_size, int tail_mask,
                                           int move_src, int move_dst, int move_size, int clear_start,
                                           int clear_size) {
  // The order of these words is the order in the task's rmem_args: tail start, size and mask, then
  // move source, destination and size, then clear start and size.
  const std::vector<int> args{tail_start, tail_size, tail_mask, move_src, move_dst, move_size, clear_start,
                              clear_size};
  std::future<bool> done;
  const StatusCode sc = withTaskQueue([&](NPUTaskQueue& queue) {
    const auto& sets = mSupplementaryRecords;
    // Choosing the group and queueing the task happen in one hold of the queue lock. An op without
    // records, or with every group in use, is refused.
    const int group = npu_op_idx >= 0 && static_cast<size_t>(npu_op_idx) < sets.size()
                          ? freeGroupIndex(sets[static_cast<size_t>(npu_op_idx)])
                          : -1;
    if (group < 0) {
      SPDLOG_ERROR("Failed to rearrange cache memory - bundle_{} doesn't support cache rearrangement", npu_op_idx);
      return StatusCode::Model_InvalidSupplementary;
    }
    return queueSupplementary(*this, queue, npu_op_idx, group, args, done);
  });
  if (sc != StatusCode::OK) return sc;
  return awaitSupplementary(*this, done);
}

// ---------------------------------------------------------------------------------
// Cache maintenance

void ModelImpl::resetCacheMemory() {
  basekit::ScopedTraceEvent trace(basekit::traceEventTracer, "", "reset cache memory");
  // Each op is handled on its own, so a model with several ops can mix both reset paths.
  const int numOps = static_cast<int>(mNPUOpDescs.size());
  for (int i = 0; i < numOps; ++i) {
    // The rearrangement is issued after the lambda returns, since rearrangeCacheMemory takes the
    // queue through withTaskQueue by itself.
    bool rearrange = false;
    // Under the queue lock, so that dispose does not detach the model under the transfer.
    const StatusCode sc = withTaskQueue([&](NPUTaskQueue&) {
      // Without an accelerator (a failed launch) there is nothing to reach.
      if (mAccelerator == nullptr) return StatusCode::Model_NotLaunched;
      const auto op = static_cast<size_t>(i);
      // Ops that have a free rearrangement group are cleared by a supplementary run. All other ops
      // go through the accelerator's direct reset.
      if (op < mSupplementaryRecords.size() && freeGroupIndex(mSupplementaryRecords[op]) >= 0) {
        rearrange = true;
      } else {
        getAccelerator()->resetCacheMemory(this, i);
      }
      return StatusCode::OK;
    });
    // A missing accelerator stops the loop and leaves the later ops untouched. The status of the
    // rearrangement call itself is not checked.
    if (sc != StatusCode::OK) return;
    // Only the clear words are non-zero, so there is no tail filter and no move. With a maximum
    // cache of 2048 this clears entries 0 through 2047.
    if (rearrange) rearrangeCacheMemory(i, 0, 0, 0, 0, 0, 0, 0, rmemWord(getMaxCacheSize(i)));
  }
}

// Keeps the first num_head and the last num_tail entries by moving the tail down next to the head,
// and returns the new cache size. Every refusal or no-op returns cache_size unchanged and sets
// status.
int ModelImpl::moveCacheTail(int num_head, int num_tail, int cache_size, StatusCode& status) {
  basekit::ScopedTraceEvent trace(basekit::traceEventTracer, "", "move cache tail");
  if (!isLaunched()) {
    status = StatusCode::Model_NotLaunched;
    return cache_size;
  }
  if (mNPUOpDescs.size() > 1) {
    SPDLOG_ERROR("`moveCacheTail` is not available for a a model with CPU-offload.");
    status = StatusCode::Model_InvalidSupplementary;
    return cache_size;
  }
  if (num_head < 0 || num_tail < 0 || cache_size < 0) {
    SPDLOG_ERROR(
        "Failed to move cache tail - negative arguments (`num_head`: {}, `num_tail`: {}, `cache_size`: {})",
        num_head, num_tail, cache_size);
    status = StatusCode::Model_InvalidSupplementary;
    return cache_size;
  }
  const uint32_t maxCache = getMaxCacheSize(0);
  // The comparison is done in 64 bits. When getMaxCacheSize(0) is 0, every positive cache_size is
  // refused.
  if (static_cast<uint64_t>(cache_size) > maxCache) {
    SPDLOG_ERROR("Failed to move cache tail - `cache_size` ({}) exceeds maxinum cache size ({})", cache_size,
                 maxCache);
    status = StatusCode::Model_CacheOverflow;
    return cache_size;
  }
  // The sum is formed in 64 bits, so two large ints cannot overflow before the comparison.
  const int64_t kept = static_cast<int64_t>(num_head) + num_tail;
  if (kept > cache_size) {
    SPDLOG_ERROR("Failed to move cache tail - `num_head` + `num_tail` > `cache_size` ({} + {} > {})", num_head,
                 num_tail, cache_size);
    status = StatusCode::Model_InvalidSupplementary;
    return cache_size;
  }
  // Nothing lies between the head and the tail, so nothing is moved.
  if (kept == cache_size) {
    status = StatusCode::OK;
    return cache_size;
  }
  const std::vector<ReposInfo>& inputs = mNPUOpDescs.front().mInputReposInfos;
  // The chunk is pe_size of the first input. Moves happen in whole chunks, so a missing input or a
  // size that is not positive is refused.
  const int32_t chunk = inputs.empty() ? 0 : inputs.front().pe_size;
  if (chunk <= 0) {
    SPDLOG_ERROR("Failed to move cache tail - invalid chunk size ({})", chunk);
    status = StatusCode::Model_InvalidSupplementary;
    return cache_size;
  }
  // The head end rounds up and the tail start rounds down, so a few dropped entries may be kept as
  // padding. Example with head 5, tail 6, cache 30 and chunk 4: dst = 8, src = roundDown(24, 4) =
  // 24.
  const int64_t dst = roundUp(num_head, chunk);
  const int64_t src = roundDown(static_cast<int64_t>(cache_size) - num_tail, chunk);
  // Rounding can make the head and tail regions cross. With head 5, tail 23, cache 30 and chunk 4,
  // dst = 8 but src = roundDown(7, 4) = 4, so the call is refused.
  if (dst > src) {
    SPDLOG_ERROR("Failed to move cache tail - `r_move_dst` ({}) > `r_move_src` ({}).", dst, src);
    status = StatusCode::Model_InvalidSupplementary;
    return cache_size;
  }
  // The tail already starts where the head ends after rounding, so there is no gap to close.
  if (dst == src) {
    status = StatusCode::OK;
    return cache_size;
  }
  const int64_t end = roundUp(cache_size, chunk);
  // Continuing the example: end = 32, the move copies 8 entries from 24 to 8, and clearStart = 8 +
  // 8 = 16. Clearing then covers 32 - 16 = 16 entries, which is everything past the moved tail.
  const int64_t clearStart = dst + (end - src);
  // rmemWord hands each 64-bit value over as its low 32 bits.
  status = rearrangeCacheMemory(0, 0, 0, 0, rmemWord(src), rmemWord(dst), rmemWord(end - src), rmemWord(clearStart),
                                rmemWord(end - clearStart));
  if (status != StatusCode::OK) return cache_size;
  // The new size is dst plus the live entries of the moved tail. In the example that is 8 + 30 -
  // 24 = 14, which means 11 kept entries plus 3 padding entries.
  return static_cast<int>(dst + cache_size - src);
}

// Of the last tail_size entries, keeps those whose mask entry is true, compacted into place.
// Returns start plus the number kept, and returns cache_size on any refusal.
int ModelImpl::filterCacheTail(int cache_size, int tail_size, const std::vector<bool>& mask, StatusCode& status) {
  basekit::ScopedTraceEvent trace(basekit::traceEventTracer, "", "filter cache tail");
  if (!isLaunched()) {
    status = StatusCode::Model_NotLaunched;
    return cache_size;
  }
  if (mNPUOpDescs.size() > 1) {
    SPDLOG_ERROR("`filterCacheTail` is not available for a a model with CPU-offload.");
    status = StatusCode::Model_InvalidSupplementary;
    return cache_size;
  }
  if (cache_size < 0 || tail_size < 0) {
    SPDLOG_ERROR("Failed to filter cache tail - negative arguments (`cache_size`: {}, `tail_size`: {})", cache_size,
                 tail_size);
    status = StatusCode::Model_InvalidSupplementary;
    return cache_size;
  }
  const uint32_t maxCache = getMaxCacheSize(0);
  if (static_cast<uint64_t>(cache_size) > maxCache) {
    SPDLOG_ERROR("Failed to filter cache tail - `cache_size` ({}) exceeds `max_cache_size` ({}).", cache_size,
                 maxCache);
    status = StatusCode::Model_CacheOverflow;
    return cache_size;
  }
  // The mask must fit in 32 bits and cannot reach below entry 0 of the cache.
  if (tail_size > std::min(cache_size, kMaxFilterTail)) {
    SPDLOG_ERROR("Failed to filter cache tail - `tail_size` ({}) is larger than 32 or `cache_size` ({}).", tail_size,
                 cache_size);
    status = StatusCode::Model_InvalidSupplementary;
    return cache_size;
  }
  if (mask.size() != static_cast<size_t>(tail_size)) {
    SPDLOG_ERROR("Failed to filter cache tail - `tail_size` ({}) and `mask.size()` ({}) are mismatched.", tail_size,
                 mask.size());
    status = StatusCode::Model_InvalidSupplementary;
    return cache_size;
  }
  const int start = cache_size - tail_size;
  uint32_t bits = 0;
  // Bit j stands for entry start + j. With cache 10, tail 4 and mask {1,0,1,1}, bits = 0b1101 =
  // 13, start = 6, three entries are kept and the call returns 9.
  for (int j = 0; j < tail_size; ++j) {
    if (mask[static_cast<size_t>(j)]) bits |= uint32_t{1} << j;
  }
  // Counts the set bits, which equals the number of surviving tail entries.
  const int kept = std::popcount(bits);
  // The tail size goes first and the start second: the program reads them in this order.
  status = rearrangeCacheMemory(0, tail_size, start, static_cast<int>(bits), 0, 0, 0, 0, 0);
  if (status != StatusCode::OK) return cache_size;
  return start + kept;
}

// ---------------------------------------------------------------------------------
// Cache transfers

namespace {

// The device address of a cache area: its first batch entry's first designation on one of
// the model's target cores. False when there is none (nothing is transferred for it).
bool cacheAreaAddress(const ModelImpl& model, const CacheRecord& record, uint64_t& address) {
  // Only the first batch entry is consulted. Its first designation on a core this model targets
  // supplies the address.
  if (record.batches.empty()) return false;
  for (const kvf::SectionDesignation& d : record.batches.front().targets) {
    if (model.isTarget(d.target.core_id)) {
      address = d.address;
      return true;
    }
  }
  return false;
}

}  // namespace

// All sizes and the count are checked per area while writing, so a failure part-way leaves the
// earlier areas already loaded on the device.
StatusCode ModelImpl::loadCacheMemory(const std::vector<std::vector<int8_t>>& caches) {
  basekit::ScopedTraceEvent trace(basekit::traceEventTracer, "", "load cache memory");
  // The queue lock keeps dispose from detaching the model while the areas are written.
  return withTaskQueue([&](NPUTaskQueue&) {
    if (mAccelerator == nullptr) return StatusCode::Model_NotLaunched;
    if (mCacheRecords.empty()) {
      SPDLOG_ERROR("Model doesn't have KV-cache");
      return StatusCode::Model_NoCache;
    }
    if (caches.size() != mCacheRecords.size()) {
      SPDLOG_ERROR("Failed to load cache memory - The number of cache is mismatched (expected: {}, actual: {})",
                   mCacheRecords.size(), caches.size());
      return StatusCode::Model_NumCacheMismatched;
    }
    for (size_t i = 0; i < mCacheRecords.size(); ++i) {
      const CacheRecord& record = mCacheRecords[i];
      // The size is checked even for an area that has no address and will be skipped.
      if (caches[i].size() != record.size) {
        SPDLOG_ERROR("Failed to load cache memory - {}(Index: {}): Wrong buffer size (expected: {}, actual: {})",
                     record.name, i, record.size, caches[i].size());
        return StatusCode::Model_BufferSizeMismatched;
      }
      uint64_t address = 0;
      if (!cacheAreaAddress(*this, record, address)) continue;
      // Each area is written whole, starting at offset 0 from its address.
      const StatusCode sc = getAccelerator()->loadToNPU(caches[i].data(), address, 0, record.size);
      if (sc != StatusCode::OK) return sc;
    }
    return StatusCode::OK;
  });
}

namespace {

// Reads every area into the caller's list under the queue lock (see loadCacheMemory).
StatusCode dumpCaches(ModelImpl& model, AcceleratorImpl* accelerator, std::vector<std::vector<int8_t>>& caches) {
  // An empty `caches` is sized here to one zeroed image per record. A non-empty list must already
  // match in count and in every size.
  if (accelerator == nullptr) return StatusCode::Model_NotLaunched;
  const std::vector<CacheRecord>& records = model.getCacheRecords();
  if (records.empty()) {
    SPDLOG_ERROR("Model doesn't have KV-cache");
    return StatusCode::Model_NoCache;
  }
  if (caches.empty()) {
    try {
      caches.reserve(records.size());
      // emplace_back(size) value-initialises each image to zeros. An allocation failure is caught,
      // and the list is cleared so the caller never sees a half-built list.
      for (const CacheRecord& record : records) caches.emplace_back(record.size);
    } catch (const std::exception&) {
      VEKTON_QUIETLY(SPDLOG_ERROR("Failed to dump cache memory - no memory for the cache images"));
      caches.clear();
      return StatusCode::BadAlloc;
    }
  } else if (caches.size() != records.size()) {
    SPDLOG_ERROR("Failed to dump cache memory - The number of cache is mismatched (expected: {}, actual: {})",
                 records.size(), caches.size());
    return StatusCode::Model_NumCacheMismatched;
  }
  for (size_t i = 0; i < records.size(); ++i) {
    const CacheRecord& record = records[i];
    std::vector<int8_t>& bytes = caches[i];
    if (bytes.size() != record.size) {
      SPDLOG_ERROR("Failed to dump cache memory - {}(Index: {}): Wrong buffer size (expected: {}, actual: {})",
                   record.name, i, record.size, bytes.size());
      return StatusCode::Model_BufferSizeMismatched;
    }
    uint64_t address = 0;
    if (!cacheAreaAddress(model, record, address)) {
      // No area on this model's cores: its image is zeros, as in a cache file.
      std::fill(bytes.begin(), bytes.end(), int8_t{0});
      continue;
    }
    // Each image is filled in place with the area's whole size from offset 0.
    const StatusCode sc = accelerator->dumpFromNPU(reinterpret_cast<char*>(bytes.data()), address, 0, record.size);
    if (sc != StatusCode::OK) return sc;
  }
  return StatusCode::OK;
}

}  // namespace

// Fills the caller's list in place, or sizes it first when it is empty. The work runs under the
// queue lock, like loadCacheMemory.
StatusCode ModelImpl::dumpCacheMemory(std::vector<std::vector<int8_t>>& caches) {
  basekit::ScopedTraceEvent trace(basekit::traceEventTracer, "", "dump cache memory");
  return withTaskQueue([&](NPUTaskQueue&) { return dumpCaches(*this, mAccelerator, caches); });
}

std::vector<std::vector<int8_t>> ModelImpl::dumpCacheMemory(StatusCode& status) {
  basekit::ScopedTraceEvent trace(basekit::traceEventTracer, "", "dump cache memory");
  std::vector<std::vector<int8_t>> caches;
  // The list comes back even on failure. It is empty if the failure came before or during
  // allocation, and full-size but only partly filled if a device read failed.
  status = withTaskQueue([&](NPUTaskQueue&) { return dumpCaches(*this, mAccelerator, caches); });
  return caches;
}

StatusCode ModelImpl::loadCacheMemory(const std::string& directory) {
  basekit::ScopedTraceEvent trace(basekit::traceEventTracer, "", "load cache memory");
  return withTaskQueue([&](NPUTaskQueue&) {
    if (mAccelerator == nullptr) return StatusCode::Model_NotLaunched;
    if (mCacheRecords.empty()) {
      SPDLOG_ERROR("Model doesn't have KV-cache");
      return StatusCode::Model_NoCache;
    }
    // The directory must already exist; nothing is created when loading.
    if (!filesystem::is_directory(directory)) {
      SPDLOG_ERROR("{} is not directory.", directory);
      return StatusCode::Model_FailedToFindDirectory;
    }
    std::vector<int8_t> bytes;
    // Areas are loaded one after another, so a failing file leaves the earlier areas already
    // written.
    for (const CacheRecord& record : mCacheRecords) {
      const std::string path = cacheFilePath(directory, record);
      // A file of another size is refused before it is read into memory.
      struct stat st {};
      // A regular file of the wrong size is refused without being read. Anything stat cannot
      // settle is left to readBinaryFile.
      if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          static_cast<uint64_t>(st.st_size) != record.size) {
        SPDLOG_ERROR("Failed to load cache memory - {}: Wrong buffer size (expected: {}, actual: {})", record.name,
                     record.size, st.st_size);
        return StatusCode::Model_BufferSizeMismatched;
      }
      // A single buffer is reused for every file. clear empties it but keeps its capacity.
      bytes.clear();
      if (!basekit::readBinaryFile(path, bytes)) return StatusCode::Model_FailedToOpenCacheFile;
      // The size is checked again after reading, for files the stat check did not cover or that
      // changed between the two calls.
      if (bytes.size() != record.size) {
        SPDLOG_ERROR("Failed to load cache memory - {}: Wrong buffer size (expected: {}, actual: {})", record.name,
                     record.size, bytes.size());
        return StatusCode::Model_BufferSizeMismatched;
      }
      uint64_t address = 0;
      // A file is still required and checked for an area that is not on this model's cores; only
      // its transfer is skipped.
      if (!cacheAreaAddress(*this, record, address)) continue;
      const StatusCode sc = getAccelerator()->loadToNPU(bytes.data(), address, 0, record.size);
      if (sc != StatusCode::OK) return sc;
    }
    return StatusCode::OK;
  });
}

StatusCode ModelImpl::dumpCacheMemory(const std::string& directory) {
  basekit::ScopedTraceEvent trace(basekit::traceEventTracer, "", "dump cache memory");
  return withTaskQueue([&](NPUTaskQueue&) {
    if (mAccelerator == nullptr) return StatusCode::Model_NotLaunched;
    if (mCacheRecords.empty()) {
      SPDLOG_ERROR("Model doesn't have KV-cache");
      return StatusCode::Model_NoCache;
    }
    // An existing directory is fine; any other failure shows when the files are written.
    filesystem::create_directory(directory);
    for (const CacheRecord& record : mCacheRecords) {
      // Uninitialised: the device read fills it, or zeros do for an area not on our cores.
      std::unique_ptr<char[]> bytes(new (std::nothrow) char[record.size > 0 ? record.size : 1]);
      if (bytes == nullptr) {
        SPDLOG_ERROR("Failed to dump cache memory - {}: no memory for {} bytes", record.name, record.size);
        return StatusCode::BadAlloc;
      }
      uint64_t address = 0;
      if (cacheAreaAddress(*this, record, address)) {
        const StatusCode sc = getAccelerator()->dumpFromNPU(bytes.get(), address, 0, record.size);
        if (sc != StatusCode::OK) return sc;
      } else {
        // An area not on this model's cores is written as zeros, matching what dumpCaches gives
        // for it.
        std::memset(bytes.get(), 0, record.size);
      }
      // Each area gets its own file, so when a later file fails, the earlier ones have already
      // been replaced.
      if (!replaceFile(cacheFilePath(directory, record), bytes.get(), record.size)) {
        return StatusCode::Model_FailedToOpenCacheFile;
      }
    }
    return StatusCode::OK;
  });
}

}  // namespace norvalis
