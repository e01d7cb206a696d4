/*
 * Rethrows a coroutine's captured exception only to log its message along with the task's name.
 */
#include "common/task/spawn.h"

#include "common/context/context.h"
#include "common/errors/errors.h"

namespace ze::task {

void ReportEscaped(const std::string& what, std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    errors::LogError(Context(), "task ", what, " ended with an exception: ", x.what());
  } catch (...) {
    errors::LogError(Context(), "task ", what, " ended with an unknown exception");
  }
}

}  // namespace ze::task
