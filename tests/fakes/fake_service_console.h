// The web application of the local preset: a console page over the program's capture commands
// and events (tests/fakes/console), signed in on load, with what the service saves of each
// meeting's transcript beside the live one.
//   POST /console/meetings        a new meeting: {"id"}
//   GET  /console/saved/ID        the meeting's saved transcript: {"segments": [...]}
//   GET  /console/saved-lines     every segment saved so far, in the order saved, as text: a line
//                                 each, the channel's name ("Microphone", "System audio"), a tab
//                                 and the text
//   POST /console/notices         {"text"}: a notice the page showed its user
//   GET  /console/notices         every notice so far, in order, a line each
//   GET  /console/NAME            the page's script and style
// Saves to /api/meetings/ID/transcript are kept: a POST holds the whole transcript, a PATCH adds
// to it. The page reports its state as "console" (see FakeService::reports).
#pragma once

#include <string>

#include "fakes/fake_service.h"

namespace desktop::fakes {

// Serves the console from `page_dir` on `service`, its session cookie set to `token`.
void serve_console(FakeService& service, const std::string& page_dir, const std::string& token);

}  // namespace desktop::fakes
