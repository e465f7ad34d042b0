// A new strand for a task, straight on the io_context under an executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>

namespace desktop::runtime {

// A strand over the type-erased executor (or over another strand) is too big for the
// type-erased executor's inline storage, so every copy, query and completion through it
// allocates; a strand on the io_context's own executor fits. Executors of other contexts get a
// strand over themselves.
boost::asio::any_io_executor make_task_strand(const boost::asio::any_io_executor& executor);

}  // namespace desktop::runtime
