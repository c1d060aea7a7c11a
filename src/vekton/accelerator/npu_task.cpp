#include "vekton/accelerator/npu_task.h"

#include <exception>
#include <new>

namespace norvalis {

StatusCode awaitTaskResult(std::future<bool>& result, StatusCode failed, StatusCode abandoned) noexcept {
  if (!result.valid()) return abandoned;
  try {
    return result.get() ? StatusCode::OK : failed;
  } catch (const std::bad_alloc&) {
    return StatusCode::BadAlloc;
  } catch (...) {
    // std::future_error: the task was destroyed unexecuted with the queue or the scheduler.
    return abandoned;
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
