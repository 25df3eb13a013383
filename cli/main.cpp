// ostrel-cli: lists, prints, copies, exports and counts clips of the store.
#include "cli.h"

int main(int argc, char** argv) {
  cli::prepare_streams();
  cli::Outcome outcome = cli::run_program(cli::process_arguments(argc, argv));
  cli::write_stream(1, outcome.out);
  cli::write_stream(2, outcome.err);
  return outcome.code;
}
