// ostrel-cli: lists, prints, copies, exports and counts clips of the store.
#include "cli.h"
#include "sys/sys.h"

int main(int argc, char** argv) {
  // A person runs it, not a test: on the model too the clipboard's retry
  // pauses are real ones.
  sys::begin_program();
  cli::prepare_streams();
  cli::Outcome outcome = cli::run_program(cli::process_arguments(argc, argv));
  cli::write_stream(1, outcome.out);
  cli::write_stream(2, outcome.err);
  return outcome.code;
}
