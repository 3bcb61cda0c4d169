// Tavrin's entry point: the exit status is the probe's result, 255 after the usage text.
#include "port_probe.h"

int main(int argc, char** argv) {
    const int status = port_probe::run(argc, argv, stdout);
    std::fflush(stdout);
    return status;
}
