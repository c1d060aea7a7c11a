#include "vekton/accelerator/npu_task.h"

namespace norvalis {

StatusCode awaitTaskResult(std::future<bool>& result) {
  if (!result.valid()) return StatusCode::Model_NotAlive;
  try {
    return result.get() ? StatusCode::OK : StatusCode::Model_NotAlive;
  } catch (const std::future_error&) {
    // The task was destroyed unexecuted with the queue or the scheduler.
    return StatusCode::Model_NotAlive;
  }
}

}  // namespace norvalis
