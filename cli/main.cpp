// ostrel-cli: lists, prints, copies, exports and counts clips of the store.
#include "cli.h"

#if defined(OSTREL_PLATFORM_MODEL)
#include "sys/model/control.h"
#endif

int main(int argc, char** argv) {
#if defined(OSTREL_PLATFORM_MODEL)
  // The model's clock is the tests' until a program says otherwise: here the
  // clipboard's retry pauses are real ones.
  sys::model::control::set_real_time(true);
#endif
  cli::prepare_streams();
  cli::Outcome outcome = cli::run_program(cli::process_arguments(argc, argv));
  cli::write_stream(1, outcome.out);
  cli::write_stream(2, outcome.err);
  return outcome.code;
}
