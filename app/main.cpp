// The desktop program `ostrel`: everything is the shell's (lib::run), given
// the built-in configuration and the pages' commands.
#include "commands/dispatch.h"
#include "config.h"
#include "lib/shell.h"

#if defined(OSTREL_PLATFORM_MODEL)
#include "sys/model/control.h"
#endif

int main() {
#if defined(OSTREL_PLATFORM_MODEL)
  // The model build is a program a person uses: its clock is the real one.
  sys::model::control::set_real_time(true);
#endif
  return lib::run(app::config(), commands::dispatch_invoke);
}
