// Telling a task's abort from a failure of its own.
#pragma once

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <exception>

namespace zorv::async {

// Whether `error` is the abort of the task it went through: it goes on up, it is no failure.
inline bool is_task_abort(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace zorv::async
