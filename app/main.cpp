// The desktop program `ostrel`: everything is the shell's (lib::run), given
// the built-in configuration and the pages' commands.
#include "commands/dispatch.h"
#include "config.h"
#include "lib/shell.h"
#include "sys/sys.h"
#include "util/fs.h"

int main() {
  // The store, its log, images and exports hold what the user copied.
  util::keep_new_files_private();
  // A person uses the program: on the model too its clock is the real one.
  sys::begin_program();
  return lib::run(app::config(), commands::dispatch_invoke);
}
