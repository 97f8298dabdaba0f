#include "driver/driver.h"

int main(int argc, char** argv) { return ufp::bxmain(argc, argv); }
