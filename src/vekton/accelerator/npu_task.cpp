#include "vekton/accelerator/npu_task.h"

#include <exception>
#include <new>

namespace norvalis {

StatusCode awaitTaskResult(std::future<bool>& result) {
  if (!result.valid()) return StatusCode::Model_NotAlive;
  try {
    return result.get() ? StatusCode::OK : StatusCode::Model_NotAlive;
  } catch (const std::future_error&) {
    // The task was destroyed unexecuted with the queue or the scheduler.
    return StatusCode::Model_NotAlive;
  } catch (const std::bad_alloc&) {
    return StatusCode::BadAlloc;
  }
}

void failTask(NPUTask& task, StatusCode status) noexcept {
  try {
    if (status == StatusCode::BadAlloc) {
      task.result.set_exception(std::make_exception_ptr(std::bad_alloc()));
    } else {
      task.result.set_value(false);
    }
  } catch (...) {
    // Already set, or no state: nothing waits for this record.
  }
}

}  // namespace norvalis
