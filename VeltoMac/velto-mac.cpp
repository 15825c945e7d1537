// Velto's desktop program: the tray application (see VeltoMac/app/ApplicationMain.cpp for its command line).

#include "VeltoMac/app/ApplicationMain.h"

int main(int argc, char** argv) {
    return velto::runApplication(argc, argv);
}
