#include "lib/logging.h"

namespace lib {

// Placeholder until the logging pipeline lands: records are discarded, as
// they are before the pipeline is installed.
void log(LogLevel, std::string_view, std::string_view) {}

}  // namespace lib
