// The program's single entry point for the pages' invocations: recognises
// the 26 command names, extracts their arguments, runs the handler of the
// module `commands` and answers the page.
#pragma once

#include "framework/framework.h"

namespace lib {

// True when the name is one of the 26 commands; the invocation has then been
// answered exactly once (fulfilled with the result's compact JSON, or
// rejected with an argument error or the handler's error text). False, and
// unanswered, for any other name. Event-loop thread.
bool dispatch_invoke(framework::Invocation& invocation);

}  // namespace lib
