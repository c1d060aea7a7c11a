// Per-variant queries and application buffers of a model.

#include "vekton/model_variant_handle.h"

#include "vekton/model_impl.h"

namespace norvalis {

// The variant is used as an index without a check, so it must name one of the model's
// descriptions; operator[] out of range is undefined.
const std::vector<std::vector<int64_t>>& ModelVariantHandle::getModelInputShape() const {
  return mModel->getModelDescs()[static_cast<size_t>(mVariant)].mModelInputShapes;
}

const std::vector<std::vector<int64_t>>& ModelVariantHandle::getModelOutputShape() const {
  return mModel->getModelDescs()[static_cast<size_t>(mVariant)].mModelOutputShapes;
}

// The same precondition holds for the buffer info lists, which are indexed by variant like the
// descriptions.
const std::vector<BufferInfo>& ModelVariantHandle::getInputBufferInfo() const {
  return mModel->getInputBufferInfos()[static_cast<size_t>(mVariant)];
}

const std::vector<BufferInfo>& ModelVariantHandle::getOutputBufferInfo() const {
  return mModel->getOutputBufferInfos()[static_cast<size_t>(mVariant)];
}

// Scale queries pass the variant to the model, which does its own lookup.
std::vector<Scale> ModelVariantHandle::getInputScale() const { return mModel->getInputScale(mVariant); }

std::vector<Scale> ModelVariantHandle::getOutputScale() const { return mModel->getOutputScale(mVariant); }

// Acquire calls go straight to the model with no forwarding wrapper, so whatever the model returns
// or throws reaches the caller unchanged.
std::vector<Buffer> ModelVariantHandle::acquireInputBuffer(const std::vector<std::vector<int>>& seqlens) const {
  return mModel->acquireInputBuffer(mVariant, seqlens);
}

std::vector<Buffer> ModelVariantHandle::acquireOutputBuffer(const std::vector<std::vector<int>>& seqlens) const {
  return mModel->acquireOutputBuffer(mVariant, seqlens);
}

std::vector<std::vector<Buffer>> ModelVariantHandle::acquireInputBuffers(
    int count, const std::vector<std::vector<int>>& seqlens) const {
  return mModel->acquireInputBuffers(mVariant, count, seqlens);
}

std::vector<std::vector<Buffer>> ModelVariantHandle::acquireOutputBuffers(
    int count, const std::vector<std::vector<int>>& seqlens) const {
  return mModel->acquireOutputBuffers(mVariant, count, seqlens);
}

// Release needs no variant; the buffers go back to the model whatever variant they were acquired
// for.
StatusCode ModelVariantHandle::releaseBuffer(std::vector<Buffer>& buffers) const {
  return mModel->releaseBuffer(buffers);
}

StatusCode ModelVariantHandle::releaseBuffers(std::vector<std::vector<Buffer>>& buffers) const {
  return mModel->releaseBuffers(buffers);
}

}  // namespace norvalis
