// placeholder until the driver lands
#include "driver/driver.h"
namespace ufp { int bxmain(int, char**) { return 0; } }
