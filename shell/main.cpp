// Kestrix/2: node status monitor for a multi-node bulletin-board host.
// Everything it watches is named in "kestrix2.ini"; the command line only
// answers --help and --version, or asks for the settings dialog first.
#include <cstdio>

#include "core/cli.h"
#include "shell/options.h"
#include "shell/shell.h"

int main(int argc, char** argv) {
  OpenStandardStreams();
  const int answered = ReadMonitorOptions(argc, argv, stdout, stderr);
  if (answered != OPTIONS_RUN) return answered;
  return KestrixMain();
}
