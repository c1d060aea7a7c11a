// Per-variant queries and application buffers of a model.

#include "vekton/model_variant_handle.h"

#include "vekton/model/model_facade.h"

namespace norvalis {

namespace {

// Whether `variant` names one of `list`'s entries; a handle made by hand may name none, and
// its queries then give empty lists.
template <typename T>
bool names(const std::vector<T>& list, int variant) {
  // A negative variant fails the first test before the cast, so it never turns into a huge size_t
  // that could pass the size test.
  return variant >= 0 && static_cast<size_t>(variant) < list.size();
}

// One empty value per type, shared by every handle whose variant names no entry; as a
// function-local static it is built on the first call and outlives the call, so returning a
// reference to it is valid.
template <typename T>
const T& none() {
  static const T empty{};
  return empty;
}

using Shapes = std::vector<std::vector<int64_t>>;

}  // namespace

// Example: with two descriptions, variant 1 gives the second description's input shapes, while
// variant 2 or -1 gives the shared empty list.
const Shapes& ModelVariantHandle::getModelInputShape() const {
  const auto& descs = mModel->getModelDescs();
  return names(descs, mVariant) ? descs[static_cast<size_t>(mVariant)].mModelInputShapes : none<Shapes>();
}

const Shapes& ModelVariantHandle::getModelOutputShape() const {
  const auto& descs = mModel->getModelDescs();
  return names(descs, mVariant) ? descs[static_cast<size_t>(mVariant)].mModelOutputShapes : none<Shapes>();
}

// Buffer infos are checked against their own list's size rather than the descriptions', so a
// shorter info list also yields the empty list for a variant it does not cover.
const std::vector<BufferInfo>& ModelVariantHandle::getInputBufferInfo() const {
  const auto& infos = mModel->getInputBufferInfos();
  return names(infos, mVariant) ? infos[static_cast<size_t>(mVariant)] : none<std::vector<BufferInfo>>();
}

const std::vector<BufferInfo>& ModelVariantHandle::getOutputBufferInfo() const {
  const auto& infos = mModel->getOutputBufferInfos();
  return names(infos, mVariant) ? infos[static_cast<size_t>(mVariant)] : none<std::vector<BufferInfo>>();
}

// Scales are not range-checked here; the variant goes to the model as it is, and the model's
// getInputScale decides what an unnamed variant gives.
std::vector<Scale> ModelVariantHandle::getInputScale() const { return mModel->getInputScale(mVariant); }

std::vector<Scale> ModelVariantHandle::getOutputScale() const { return mModel->getOutputScale(mVariant); }

// The lambda captures by reference, so it relies on forwardQueryCall running it before this method
// returns; it calls the model's own acquire for this handle's variant.
std::vector<Buffer> ModelVariantHandle::acquireInputBuffer(const std::vector<std::vector<int>>& seqlens) const {
  return forwardQueryCall<std::vector<Buffer>>(
      "ModelVariantHandle::acquireInputBuffer", mModel,
      [&](const ModelImpl& m) { return m.acquireInputBuffer(mVariant, seqlens); });
}

std::vector<Buffer> ModelVariantHandle::acquireOutputBuffer(const std::vector<std::vector<int>>& seqlens) const {
  return forwardQueryCall<std::vector<Buffer>>(
      "ModelVariantHandle::acquireOutputBuffer", mModel,
      [&](const ModelImpl& m) { return m.acquireOutputBuffer(mVariant, seqlens); });
}

// Same forwarding as the single-list form, with count handed to the model unchanged.
std::vector<std::vector<Buffer>> ModelVariantHandle::acquireInputBuffers(
    int count, const std::vector<std::vector<int>>& seqlens) const {
  return forwardQueryCall<std::vector<std::vector<Buffer>>>(
      "ModelVariantHandle::acquireInputBuffers", mModel,
      [&](const ModelImpl& m) { return m.acquireInputBuffers(mVariant, count, seqlens); });
}

std::vector<std::vector<Buffer>> ModelVariantHandle::acquireOutputBuffers(
    int count, const std::vector<std::vector<int>>& seqlens) const {
  return forwardQueryCall<std::vector<std::vector<Buffer>>>(
      "ModelVariantHandle::acquireOutputBuffers", mModel,
      [&](const ModelImpl& m) { return m.acquireOutputBuffers(mVariant, count, seqlens); });
}

// Release takes no variant: the buffers go back to the model whatever variant they were acquired
// for, and forwardCall gives the model's status back.
StatusCode ModelVariantHandle::releaseBuffer(std::vector<Buffer>& buffers) const {
  return forwardCall("ModelVariantHandle::releaseBuffer", mModel,
                     [&](const ModelImpl& m) { return m.releaseBuffer(buffers); });
}

StatusCode ModelVariantHandle::releaseBuffers(std::vector<std::vector<Buffer>>& buffers) const {
  return forwardCall("ModelVariantHandle::releaseBuffers", mModel,
                     [&](const ModelImpl& m) { return m.releaseBuffers(buffers); });
}

}  // namespace norvalis
