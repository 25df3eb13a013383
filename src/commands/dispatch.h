// The program's single entry point for the pages' invocations: recognises
// the 26 command names, extracts their arguments, runs the command's handler
// (commands.h) and answers the page. The shell's `lib::run` registers it as
// the invocation handler; the program's entry hands it over, since the
// commands sit above the shell whose operations they call.
#pragma once

#include "framework/framework.h"

namespace commands {

// True when the name is one of the 26 commands; the invocation has then been
// answered exactly once (fulfilled with the result's compact JSON, or
// rejected with an argument error or the handler's error text). False, and
// unanswered, for any other name. Event-loop thread.
bool dispatch_invoke(framework::Invocation& invocation);

}  // namespace commands
