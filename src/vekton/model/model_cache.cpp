// Key-value cache calls of Model, forwarded to its implementation.

#include "vekton/model.h"
#include "vekton/model/model_impl.h"

namespace norvalis {

void Model::resetCacheMemory() {
  if (mImpl) mImpl->resetCacheMemory();
}

int Model::moveCacheTail(int num_head, int num_tail, int cache_size, StatusCode& status) {
  if (!mImpl) {
    status = StatusCode::Model_NotLaunched;
    return cache_size;
  }
  return mImpl->moveCacheTail(num_head, num_tail, cache_size, status);
}

int Model::filterCacheTail(int cache_size, int tail_size, const std::vector<bool>& mask, StatusCode& status) {
  if (!mImpl) {
    status = StatusCode::Model_NotLaunched;
    return cache_size;
  }
  return mImpl->filterCacheTail(cache_size, tail_size, mask, status);
}

StatusCode Model::loadCacheMemory(const std::vector<std::vector<int8_t>>& caches) {
  return mImpl ? mImpl->loadCacheMemory(caches) : StatusCode::Model_NotLaunched;
}

StatusCode Model::dumpCacheMemory(std::vector<std::vector<int8_t>>& caches) {
  return mImpl ? mImpl->dumpCacheMemory(caches) : StatusCode::Model_NotLaunched;
}

std::vector<std::vector<int8_t>> Model::dumpCacheMemory(StatusCode& status) {
  if (!mImpl) {
    status = StatusCode::Model_NotLaunched;
    return {};
  }
  return mImpl->dumpCacheMemory(status);
}

StatusCode Model::loadCacheMemory(const std::string& directory) {
  return mImpl ? mImpl->loadCacheMemory(directory) : StatusCode::Model_NotLaunched;
}

StatusCode Model::dumpCacheMemory(const std::string& directory) {
  return mImpl ? mImpl->dumpCacheMemory(directory) : StatusCode::Model_NotLaunched;
}

}  // namespace norvalis
