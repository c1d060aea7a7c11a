#pragma once

#include <string>

#include "vekton/async/pipeline/infer_job.h"

namespace norvalis {

// One stage of the asynchronous pipeline. Elements know their neighbours through the two
// links only and own neither.
class PipelineElement {
 public:
  explicit PipelineElement(std::string name) : mName(std::move(name)) {}
  virtual ~PipelineElement() = default;
  PipelineElement(const PipelineElement&) = delete;
  PipelineElement& operator=(const PipelineElement&) = delete;

  // Processes one job and hands it, or a job derived from it, to the next element.
  virtual void chain(InferJob& job) = 0;
  // Validates the element's neighbours once the chain is linked.
  virtual bool check() { return true; }

  const std::string& name() const { return mName; }
  PipelineElement* prev() const { return mPrev; }
  PipelineElement* next() const { return mNext; }

 private:
  friend void linkElements(PipelineElement& first, PipelineElement& second);

  std::string mName;
  PipelineElement* mPrev = nullptr;
  PipelineElement* mNext = nullptr;
};

// Makes `second` follow `first`.
inline void linkElements(PipelineElement& first, PipelineElement& second) {
  first.mNext = &second;
  second.mPrev = &first;
}

}  // namespace norvalis
