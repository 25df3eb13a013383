// ostrel-cli: lists, prints, copies, exports and counts clips of the store.
#include "cli.h"
#include "sys/sys.h"
#include "util/fs.h"

int main(int argc, char** argv) {
  // The store it may create and the files it exports hold what the user
  // copied.
  util::keep_new_files_private();
  // A person runs it, not a test: on the model too the clipboard's retry
  // pauses are real ones.
  sys::begin_program();
  cli::prepare_streams();
  cli::Outcome outcome = cli::run_program(cli::process_arguments(argc, argv));
  cli::write_stream(1, outcome.out);
  cli::write_stream(2, outcome.err);
  return outcome.code;
}
