/*
 * Sorts the exception being handled into a status for callAtEdge: allocation failures (bad_alloc,
 * length_error) fall through to BadAlloc, and any other exception returns InternalError, each
 * after an error line naming the call.
 */
#include "vekton/core/api_edge.h"

#include <exception>
#include <new>
#include <stdexcept>

#include "basekit/log.h"
#include "vekton/core/thread_start.h"

namespace norvalis {

StatusCode edgeFailure(const char* call) noexcept {
  try {
    throw;
  } catch (const std::bad_alloc& e) {
    VEKTON_QUIETLY(SPDLOG_ERROR("{} failed: out of memory ({})", call, e.what()));
  } catch (const std::length_error& e) {
    VEKTON_QUIETLY(SPDLOG_ERROR("{} failed: out of memory ({})", call, e.what()));
  } catch (const std::exception& e) {
    VEKTON_QUIETLY(SPDLOG_ERROR("{} failed: {}", call, e.what()));
    return StatusCode::InternalError;
  } catch (...) {
    VEKTON_QUIETLY(SPDLOG_ERROR("{} failed: unknown exception", call));
    return StatusCode::InternalError;
  }
  // Reached only from the two allocation clauses, which return nothing themselves.
  return StatusCode::BadAlloc;
}

}  // namespace norvalis
