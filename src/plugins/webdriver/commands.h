// The command through which the page hands a script's outcome back to the waiting route.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "plugins/webdriver/state.h"
#include "runtime/result.h"

namespace desktop::plugins::webdriver {

// Delivers `payload` to the request waiting under its id; "Unknown request ID: {id}" when none
// waits. A request whose waiting side is gone takes the payload silently.
boost::asio::awaitable<Status> webdriver_callback(std::shared_ptr<WebdriverState> state,
                                                  CallbackPayload payload);

}  // namespace desktop::plugins::webdriver
