#pragma once

// The tray application's process: command line, Qt application object, main executor, network threads,
// and the shutdown in order.

namespace velto {

int runApplication(int argc, char** argv);

} // namespace velto
