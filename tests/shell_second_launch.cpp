// A second launch of the program on the model, for the start-up suite: the
// whole program from lib::run with the roaming application-data folder
// given as the first argument. With a first instance running it hands over
// and ends with 0.
#include "commands/dispatch.h"
#include "framework/model/control.h"
#include "lib/shell.h"
#include "shell_fixture.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  framework::model::control::set_app_data_base(std::filesystem::path(argv[1]));
  return lib::run(shelltest::plain_config(), commands::dispatch_invoke);
}
