#include "VeltoMac/app/ApplicationMain.h"

int main(int argc, char** argv) {
    return velto::runApplication(argc, argv);
}
