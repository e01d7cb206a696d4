// Running the parts of a connection side by side.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/context/context.h"
#include "common/errors/errors.h"

namespace ze::task {

using Task = boost::asio::awaitable<Status>;

// Starts every task on the caller's executor and returns at the first
// failure, at the cancellation of ctx's scope ("context canceled"), or with
// success once all have succeeded. Tasks still running then are not
// stopped: callers end them by cancelling ctx or interrupting their links.
boost::asio::awaitable<Status> Run(Context ctx, std::vector<Task> tasks);

// Runs first and, when it succeeds, second.
Task OnSuccess(Task first, Task second);

// A task that closes the object.
template <class T>
Task Close(std::shared_ptr<T> object) {
  co_return object->Close();
}

}  // namespace ze::task
