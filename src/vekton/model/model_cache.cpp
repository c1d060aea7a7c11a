// Key-value cache calls of Model, forwarded to its implementation.

#include "vekton/model.h"
#include "vekton/model/model_facade.h"

namespace norvalis {

void Model::resetCacheMemory() {
  // resetCacheMemory reports nothing. Without an implementation it does nothing, and any exception
  // stops at the edge.
  forwardCall("Model::resetCacheMemory", mImpl.get(), [](ModelImpl& m) {
    m.resetCacheMemory();
    return StatusCode::OK;
  });
}

int Model::moveCacheTail(int num_head, int num_tail, int cache_size, StatusCode& status) {
  // The fallback is cache_size. Without an implementation, the size comes back unchanged and
  // status is Model_NotLaunched.
  return forwardValueCall("Model::moveCacheTail", mImpl.get(), status, cache_size, [&](ModelImpl& m) {
    return m.moveCacheTail(num_head, num_tail, cache_size, status);
  });
}

int Model::filterCacheTail(int cache_size, int tail_size, const std::vector<bool>& mask, StatusCode& status) {
  // The same fallback as moveCacheTail: the given cache_size is returned unchanged.
  return forwardValueCall("Model::filterCacheTail", mImpl.get(), status, cache_size, [&](ModelImpl& m) {
    return m.filterCacheTail(cache_size, tail_size, mask, status);
  });
}

StatusCode Model::loadCacheMemory(const std::vector<std::vector<int8_t>>& caches) {
  // Loads the caches from in-memory byte vectors; the directory overload below reads them from
  // disk.
  return forwardCall("Model::loadCacheMemory", mImpl.get(), [&](ModelImpl& m) { return m.loadCacheMemory(caches); });
}

StatusCode Model::dumpCacheMemory(std::vector<std::vector<int8_t>>& caches) {
  // Fills the caller's `caches` and returns only the status.
  return forwardCall("Model::dumpCacheMemory", mImpl.get(), [&](ModelImpl& m) { return m.dumpCacheMemory(caches); });
}

std::vector<std::vector<int8_t>> Model::dumpCacheMemory(StatusCode& status) {
  // Returns the caches by value. The result is empty when there is no implementation or when the
  // edge caught a failure.
  return forwardValueCall("Model::dumpCacheMemory", mImpl.get(), status, std::vector<std::vector<int8_t>>(),
                          [&](ModelImpl& m) { return m.dumpCacheMemory(status); });
}

StatusCode Model::loadCacheMemory(const std::string& directory) {
  // Forwards only the directory path; reading the files is up to ModelImpl.
  return forwardCall("Model::loadCacheMemory", mImpl.get(),
                     [&](ModelImpl& m) { return m.loadCacheMemory(directory); });
}

StatusCode Model::dumpCacheMemory(const std::string& directory) {
  // Forwards only the directory path for writing the caches.
  return forwardCall("Model::dumpCacheMemory", mImpl.get(),
                     [&](ModelImpl& m) { return m.dumpCacheMemory(directory); });
}

}  // namespace norvalis
